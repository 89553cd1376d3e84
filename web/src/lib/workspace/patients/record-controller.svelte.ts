// Keeps one patient's record fresh: shared refreshes, polling while the service updates the
// record, and a refresh on focus when the copy is old.
import type { Patient } from './patient-body';

export interface PatientRecordControllerOptions {
	getCurrent(): Patient;
	adopt(patient: Patient): void;
	fetchPatient(uuid: string): Promise<{ data?: Patient | null }>;
	focusRefreshMinIntervalMs?: number;
	updatingPollMs?: number;
	waitingPollMs?: number;
	onError?(error: unknown): void;
	now?(): number;
}

export interface RefreshOptions {
	visible?: boolean;
	throwOnError?: boolean;
}

export function createPatientRecordController(options: PatientRecordControllerOptions) {
	const now = options.now ?? (() => Date.now());
	const minInterval = options.focusRefreshMinIntervalMs ?? 30_000;
	const pollFor: Record<string, number> = { updating: options.updatingPollMs ?? 2_000, waiting_for_report: options.waitingPollMs ?? 15_000 };

	let refreshing = $state(0);
	let lastRefreshedAtMs = $state<number | null>(null);
	let lastRefreshError = $state<unknown>(null);
	let inflight: { uuid: string; promise: Promise<void> } | null = null;
	let lastStart: { uuid: string; at: number } | null = null;
	let polling = false;
	let destroyed = false;
	let timer: ReturnType<typeof setTimeout> | null = null;

	const shouldPoll = () => options.getCurrent().record_update_status in pollFor;

	function clearTimer() {
		if (timer !== null) clearTimeout(timer);
		timer = null;
	}

	function schedule() {
		clearTimer();
		if (!polling || destroyed || !shouldPoll()) return;
		timer = setTimeout(() => {
			timer = null;
			void refresh();
		}, pollFor[options.getCurrent().record_update_status]);
	}

	function run(uuid: string): Promise<void> {
		lastStart = { uuid, at: now() };
		const entry = { uuid, promise: Promise.resolve() };
		entry.promise = (async () => {
			try {
				const answer = await options.fetchPatient(uuid);
				const patient = answer.data;
				if (!patient) throw new Error('Patient detail refresh failed.');
				if (patient.uuid !== uuid) throw new Error('Patient detail refresh returned an unexpected patient.');
				if (destroyed || options.getCurrent().uuid !== uuid) return;
				options.adopt(patient);
				lastRefreshError = null;
				lastRefreshedAtMs = now();
			} catch (error) {
				lastRefreshError = error;
				console.error('[patients] detail refresh failed:', error);
				options.onError?.(error);
				throw error;
			} finally {
				if (inflight === entry) inflight = null;
				schedule();
			}
		})();
		inflight = entry;
		return entry.promise;
	}

	async function refresh({ visible = false, throwOnError = false }: RefreshOptions = {}): Promise<void> {
		const uuid = options.getCurrent().uuid;
		const promise = inflight?.uuid === uuid ? inflight.promise : run(uuid);
		if (visible) refreshing += 1;
		try {
			await promise;
		} catch (error) {
			if (throwOnError) throw error;
		} finally {
			if (visible) refreshing -= 1;
		}
	}

	return {
		get current() {
			return options.getCurrent();
		},
		get isRefreshing() {
			return refreshing > 0;
		},
		get lastRefreshedAtMs() {
			return lastRefreshedAtMs;
		},
		get lastRefreshError() {
			return lastRefreshError;
		},
		get shouldPoll() {
			return shouldPoll();
		},
		refresh,
		refreshIfStale(opts: RefreshOptions = {}): Promise<void> {
			const uuid = options.getCurrent().uuid;
			const stale = !lastStart || lastStart.uuid !== uuid || inflight?.uuid === uuid || now() - lastStart.at >= minInterval;
			return stale ? refresh(opts) : Promise.resolve();
		},
		/** Starts polling, or re-reads the schedule after the page adopted another copy. */
		startPolling() {
			polling = true;
			schedule();
		},
		stopPolling() {
			polling = false;
			clearTimer();
		},
		destroy() {
			destroyed = true;
			polling = false;
			clearTimer();
		}
	};
}

export type PatientRecordController = ReturnType<typeof createPatientRecordController>;
