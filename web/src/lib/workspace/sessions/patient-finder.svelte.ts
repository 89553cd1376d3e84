// The new-session dialog's patient search: debounced, latest answer wins.
import type { components } from '$lib/api/schema';

type PatientListItem = components['schemas']['PatientListItem'];
type PatientPage = components['schemas']['PatientPage'];

export const FINDER_PAGE_SIZE = 6;
export const FINDER_DEBOUNCE_MS = 250;

export type FinderFetch = (
	query: { page: number; search: string },
	signal: AbortSignal
) => Promise<{ data?: PatientPage | null; error?: unknown }>;

export class PatientFinder {
	patients = $state.raw<PatientListItem[]>([]);
	totalCount = $state(0);
	page = $state(1);
	search = $state('');
	loading = $state(false);
	readonly pageSize = FINDER_PAGE_SIZE;
	#fetch: FinderFetch;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#controller: AbortController | null = null;
	#request = 0;

	constructor(fetch: FinderFetch) {
		this.#fetch = fetch;
	}

	get totalPages(): number {
		return Math.max(1, Math.ceil(this.totalCount / FINDER_PAGE_SIZE));
	}

	reset() {
		this.#clearTimer();
		this.search = '';
		this.page = 1;
		void this.#load();
	}

	setSearch(text: string) {
		this.search = text;
		this.page = 1;
		this.#clearTimer();
		this.#timer = setTimeout(() => {
			this.#timer = null;
			void this.#load();
		}, FINDER_DEBOUNCE_MS);
	}

	goToPage(page: number) {
		if (page === this.page) return;
		this.page = page;
		void this.#load();
	}

	cancelPending() {
		this.#clearTimer();
		this.#controller?.abort();
		this.#controller = null;
		this.#request += 1;
		this.loading = false;
	}

	#clearTimer() {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
	}

	async #load() {
		this.#controller?.abort();
		const controller = new AbortController();
		this.#controller = controller;
		const request = ++this.#request;
		this.loading = true;
		try {
			const answer = await this.#fetch({ page: this.page, search: this.search.trim() }, controller.signal);
			if (request !== this.#request) return;
			if (answer.data) {
				this.patients = answer.data.results;
				this.totalCount = answer.data.count;
			} else console.error('PatientFinder : échec API du chargement des patients', answer.error);
		} catch (error) {
			if (request === this.#request && !(error instanceof DOMException && error.name === 'AbortError') && !controller.signal.aborted)
				console.error('PatientFinder : échec réseau du chargement des patients', error);
		} finally {
			if (request === this.#request) this.loading = false;
		}
	}
}
