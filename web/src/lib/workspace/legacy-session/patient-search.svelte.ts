// The patient picker's search: the first opening loads the list once; typing asks again 250 ms
// after the last keystroke; each request aborts the one before and only the latest answer counts.
import type { components } from '$lib/api/schema';

export type PickerPatient = components['schemas']['PatientPickerItem'];
export const PICKER_DEBOUNCE_MS = 250;

export type PickerFetch = (search: string, signal: AbortSignal) => Promise<{ data?: PickerPatient[] | null; error?: unknown }>;

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export class PatientSearch {
	patients = $state.raw<PickerPatient[]>([]);
	search = $state('');
	loading = $state(false);
	#fetch: PickerFetch;
	#onFailure: () => void;
	#loaded = false;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#controller: AbortController | null = null;
	#request = 0;

	constructor(fetch: PickerFetch, onFailure: () => void) {
		this.#fetch = fetch;
		this.#onFailure = onFailure;
	}

	/** The picker opened: the list is loaded once, with an empty search. */
	opened(): void {
		if (this.#loaded) return;
		this.#loaded = true;
		void this.#load('');
	}

	setSearch(text: string): void {
		this.search = text;
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = setTimeout(() => {
			this.#timer = null;
			void this.#load(this.search);
		}, PICKER_DEBOUNCE_MS);
	}

	dispose(): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#controller?.abort();
		this.#request += 1;
	}

	async #load(search: string): Promise<void> {
		this.#controller?.abort();
		const controller = new AbortController();
		this.#controller = controller;
		const request = ++this.#request;
		this.loading = true;
		try {
			const answer = await this.#fetch(search.trim(), controller.signal);
			if (request !== this.#request) return;
			if (answer.data) this.patients = answer.data;
			else {
				console.error('PatientPicker fetch API error:', answer.error);
				this.#onFailure();
			}
		} catch (error) {
			if (request !== this.#request || isAbort(error) || controller.signal.aborted) return;
			console.error('PatientPicker fetch failed:', error);
			this.#onFailure();
		} finally {
			if (request === this.#request) this.loading = false;
		}
	}
}

/** "14 Mar 1986" in the interface locale; null for a missing or malformed date. */
export function birthDateText(date: string | null | undefined, locale: string): string | null {
	const found = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date ?? '');
	if (!found) return null;
	const value = new Date(Date.UTC(Number(found[1]), Number(found[2]) - 1, Number(found[3])));
	return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' }).format(value);
}
