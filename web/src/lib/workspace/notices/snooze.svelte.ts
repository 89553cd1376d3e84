// Postponing an alert (the two-factor reminder): the service must confirm with 204, then the
// layout reloads the notices. A sign-out meanwhile ends it without a word.
import { m } from '$lib/i18n';

export interface SnoozeDeps {
	/** POST /api/notices/alerts/{id}/snooze/: the answer's status and, when refused, its message. */
	snooze(alertId: string): Promise<{ status: number; message?: string }>;
	/** Re-runs the app layout's load. */
	refresh(): Promise<void>;
	generation(): number;
	isStaleAuthError(error: unknown): boolean;
}

class SnoozeNotConfirmed extends Error {}
class GenerationChanged extends Error {}

export class SnoozeAction {
	running = $state(false);
	error = $state<string | null>(null);
	#postponed = false;
	readonly #alertId: string;
	readonly #deps: SnoozeDeps;

	constructor(alertId: string | number, deps: SnoozeDeps) {
		this.#alertId = String(alertId);
		this.#deps = deps;
	}

	get label(): string {
		if (this.running) return m.notice_snoozing();
		return this.error ? m.notice_snooze_retry() : m.notice_snooze();
	}

	run = async (): Promise<void> => {
		if (this.running) return;
		const generation = this.#deps.generation();
		const assertGeneration = () => {
			if (this.#deps.generation() !== generation) throw new GenerationChanged();
		};
		this.running = true;
		this.error = null;
		try {
			// A retry after a confirmed postponement only refreshes the list.
			if (!this.#postponed) {
				assertGeneration();
				const answer = await this.#deps.snooze(this.#alertId);
				assertGeneration();
				if (answer.status !== 204) throw new SnoozeNotConfirmed(answer.message || m.notice_snooze_not_confirmed());
				this.#postponed = true;
			}
			await this.#deps.refresh();
		} catch (error) {
			if (error instanceof GenerationChanged || this.#deps.generation() !== generation || this.#deps.isStaleAuthError(error)) return;
			console.error('Could not postpone the MFA reminder or refresh notices:', error);
			this.error = this.#postponed ? m.notice_snooze_refresh_failed() : m.notice_snooze_failed();
		} finally {
			this.running = false;
		}
	};
}
