// The patient record's past sessions: pages loaded as the strip scrolls, a refresh that reloads
// enough pages to keep every session held, and the selection kept across both.
import type { components } from '$lib/api/schema';

export type SessionListItem = components['schemas']['SessionV3ListItem'];
export type SessionPage = components['schemas']['SessionV3Page'];
export const STRIP_PAGE_SIZE = 10;

/**
 * How many pages a refresh reloads: enough for the sessions held plus those new on page 1 and
 * never fewer than were loaded, but no more than the list has now.
 */
export function refreshPageCount({
	count,
	pageSize,
	held,
	loadedPages,
	newOnFirstPage
}: {
	count: number;
	pageSize: number;
	held: number;
	loadedPages: number;
	newOnFirstPage: number;
}): number {
	const available = Math.max(1, Math.ceil(count / pageSize));
	const wanted = Math.max(1, loadedPages, Math.ceil((held + newOnFirstPage) / pageSize));
	return Math.min(available, wanted);
}

/** The lists in order, each session once. */
export function mergeSessions(...lists: SessionListItem[][]): SessionListItem[] {
	const seen = new Set<string>();
	const out: SessionListItem[] = [];
	for (const list of lists) for (const s of list) if (!seen.has(s.uuid)) (seen.add(s.uuid), out.push(s));
	return out;
}

export interface StripOptions {
	fetchPage(patientUuid: string, page: number): Promise<{ data?: SessionPage | null }>;
	/** Refreshes the selected session's report after a refresh that kept the selection. */
	refreshSelected?(): Promise<void>;
	pageSize?: number;
}

export class PatientSessionsStrip {
	sessions = $state.raw<SessionListItem[]>([]);
	total = $state(0);
	nextPage = $state<number | null>(null);
	failed = $state(false);
	selected = $state<string | null>(null);
	loadingMore = $state(false);
	refreshing = $state(false);
	#generation = 0;
	#patient = '';
	#options: StripOptions;
	#size: number;

	constructor(options: StripOptions) {
		this.#options = options;
		this.#size = options.pageSize ?? STRIP_PAGE_SIZE;
	}

	/** Starts over for a patient from the first page the route loaded (null when that failed). */
	reset(patientUuid: string, first: SessionPage | null) {
		this.#generation += 1;
		this.#patient = patientUuid;
		this.loadingMore = false;
		this.refreshing = false;
		this.sessions = first?.results ?? [];
		this.total = first?.count ?? 0;
		this.nextPage = first ? (first.next ? 2 : null) : 1;
		this.failed = !first;
		this.selected = this.sessions[0]?.uuid ?? null;
	}

	get loadedPages(): number {
		return this.nextPage === null ? Math.ceil(this.sessions.length / this.#size) : this.nextPage - 1;
	}

	select(uuid: string) {
		this.selected = uuid;
	}

	update(uuid: string, fields: Partial<SessionListItem>) {
		this.sessions = this.sessions.map((s) => (s.uuid === uuid ? { ...s, ...fields } : s));
	}

	async loadMore(): Promise<void> {
		if (this.loadingMore || this.refreshing || this.failed || this.nextPage === null) return;
		const generation = this.#generation;
		const patient = this.#patient;
		const page = this.nextPage;
		this.loadingMore = true;
		try {
			const answer = await this.#options.fetchPage(patient, page);
			if (generation !== this.#generation || patient !== this.#patient) return;
			if (!answer.data) throw new Error('Patient sessions page request failed.');
			this.sessions = mergeSessions(this.sessions, answer.data.results);
			this.total = answer.data.count;
			this.nextPage = answer.data.next ? page + 1 : null;
			this.selected ??= this.sessions[0]?.uuid ?? null;
		} catch (error) {
			if (generation !== this.#generation || patient !== this.#patient) return;
			console.error('Failed to load more patient sessions:', error);
			this.failed = true;
		} finally {
			if (generation === this.#generation) this.loadingMore = false;
		}
	}

	retry(): Promise<void> {
		this.failed = false;
		return this.loadMore();
	}

	async refresh(): Promise<void> {
		this.#generation += 1;
		const generation = this.#generation;
		const patient = this.#patient;
		const selectedBefore = this.selected;
		this.refreshing = true;
		this.loadingMore = false;
		const errors: unknown[] = [];
		try {
			const first = await this.#options.fetchPage(patient, 1);
			if (!first.data) throw new Error('Patient sessions page request failed.');
			const held = new Set(this.sessions.map((s) => s.uuid));
			const pages = refreshPageCount({
				count: first.data.count,
				pageSize: this.#size,
				held: this.sessions.length,
				loadedPages: this.loadedPages,
				newOnFirstPage: first.data.results.filter((s) => !held.has(s.uuid)).length
			});
			const rest = await Promise.allSettled(Array.from({ length: pages - 1 }, (_, i) => this.#options.fetchPage(patient, i + 2)));
			if (generation !== this.#generation) return;
			const lists = [first.data.results];
			for (const r of rest) {
				if (r.status === 'fulfilled' && r.value.data) lists.push(r.value.data.results);
				else errors.push(r.status === 'rejected' ? r.reason : new Error('Patient sessions page request failed.'));
			}
			const merged = mergeSessions(...lists);
			this.sessions = merged;
			this.total = first.data.count;
			this.nextPage = merged.length < first.data.count ? pages + 1 : null;
			this.failed = false;
			if (!this.selected || !merged.some((s) => s.uuid === this.selected)) this.selected = merged[0]?.uuid ?? null;
		} catch (error) {
			errors.push(error);
		} finally {
			if (generation === this.#generation) this.refreshing = false;
		}
		if (generation === this.#generation && this.selected && this.selected === selectedBefore && this.#options.refreshSelected) {
			try {
				await this.#options.refreshSelected();
			} catch (error) {
				errors.push(error);
			}
		}
		if (errors.length) {
			for (const error of errors) console.error('Failed to refresh patient sessions:', error);
			throw new AggregateError(errors, 'Patient sessions refresh failed.');
		}
	}
}
