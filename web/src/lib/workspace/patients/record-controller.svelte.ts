// Keeps one patient's record fresh: shared refreshes, polling while the service updates the
// record, and a refresh on focus when the copy is old.
import { CopyRefresher, PollTimer, type RefreshOptions } from '../copy-refresh.svelte';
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

export function createPatientRecordController(options: PatientRecordControllerOptions) {
	const now = options.now ?? (() => Date.now());
	const minInterval = options.focusRefreshMinIntervalMs ?? 30_000;
	const pollFor: Record<string, number> = { updating: options.updatingPollMs ?? 2_000, waiting_for_report: options.waitingPollMs ?? 15_000 };

	let polling = false;
	let destroyed = false;

	const shouldPoll = () => options.getCurrent().record_update_status in pollFor;
	// The next poll is counted from the end of the last refresh.
	const schedule = () => timer.restart(polling && !destroyed && shouldPoll() ? pollFor[options.getCurrent().record_update_status] : null);

	const refresher = new CopyRefresher({
		key: () => options.getCurrent().uuid,
		async load(uuid) {
			const patient = (await options.fetchPatient(uuid)).data;
			if (!patient) throw new Error('Patient detail refresh failed.');
			if (patient.uuid !== uuid) throw new Error('Patient detail refresh returned an unexpected patient.');
			if (destroyed || options.getCurrent().uuid !== uuid) return false;
			options.adopt(patient);
			return true;
		},
		logLine: '[patients] detail refresh failed:',
		onError: options.onError,
		now,
		settled: () => schedule()
	});
	const timer = new PollTimer(() => void refresher.refresh());

	return {
		get current() {
			return options.getCurrent();
		},
		get isRefreshing() {
			return refresher.isRefreshing;
		},
		get lastRefreshedAtMs() {
			return refresher.lastRefreshedAtMs;
		},
		get lastRefreshError() {
			return refresher.lastRefreshError;
		},
		get shouldPoll() {
			return shouldPoll();
		},
		refresh: (opts?: RefreshOptions) => refresher.refresh(opts),
		/** Another patient, a refresh on its way, or the last one started long enough ago. */
		refreshIfStale: (opts: RefreshOptions = {}) => refresher.refreshIfStale(minInterval, opts),
		/** Starts polling, or re-reads the schedule after the page adopted another copy. */
		startPolling() {
			polling = true;
			schedule();
		},
		stopPolling() {
			polling = false;
			timer.stop();
		},
		destroy() {
			destroyed = true;
			polling = false;
			timer.stop();
		}
	};
}

export type PatientRecordController = ReturnType<typeof createPatientRecordController>;
