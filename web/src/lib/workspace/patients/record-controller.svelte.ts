// Keeps one patient's record fresh: shared refreshes, polling while the service updates the
// record, and a refresh on focus when the copy is old.
import { CopyRefresher, PollTimer, RefreshedCopy, type RefreshOptions } from '../copy-refresh.svelte';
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

export class PatientRecordController extends RefreshedCopy {
	protected readonly refresher: CopyRefresher;
	readonly #options: PatientRecordControllerOptions;
	readonly #minInterval: number;
	readonly #pollFor: Record<string, number>;
	readonly #timer: PollTimer;
	#polling = false;
	#destroyed = false;

	constructor(options: PatientRecordControllerOptions) {
		super();
		this.#options = options;
		this.#minInterval = options.focusRefreshMinIntervalMs ?? 30_000;
		this.#pollFor = { updating: options.updatingPollMs ?? 2_000, waiting_for_report: options.waitingPollMs ?? 15_000 };
		this.refresher = new CopyRefresher({
			key: () => options.getCurrent().uuid,
			load: async (uuid) => {
				const patient = (await options.fetchPatient(uuid)).data;
				if (!patient) throw new Error('Patient detail refresh failed.');
				if (patient.uuid !== uuid) throw new Error('Patient detail refresh returned an unexpected patient.');
				if (this.#destroyed || options.getCurrent().uuid !== uuid) return false;
				options.adopt(patient);
				return true;
			},
			logLine: '[patients] detail refresh failed:',
			onError: options.onError,
			now: options.now ?? (() => Date.now()),
			settled: () => this.#schedule()
		});
		this.#timer = new PollTimer(() => void this.refresher.refresh());
	}

	get current(): Patient {
		return this.#options.getCurrent();
	}
	get shouldPoll(): boolean {
		return this.current.record_update_status in this.#pollFor;
	}

	// The next poll is counted from the end of the last refresh.
	#schedule(): void {
		this.#timer.restart(this.#polling && !this.#destroyed && this.shouldPoll ? this.#pollFor[this.current.record_update_status] : null);
	}

	/** Another patient, a refresh on its way, or the last one started long enough ago. */
	readonly refreshIfStale = (opts: RefreshOptions = {}): Promise<void> => this.refresher.refreshIfStale(this.#minInterval, opts);

	/** Starts polling, or re-reads the schedule after the page adopted another copy. */
	readonly startPolling = (): void => {
		this.#polling = true;
		this.#schedule();
	};
	readonly stopPolling = (): void => {
		this.#polling = false;
		this.#timer.stop();
	};
	readonly destroy = (): void => {
		this.#destroyed = true;
		this.#polling = false;
		this.#timer.stop();
	};
}
