// Keeps the service's lease on a recording alive: one heartbeat every 5 s, never two at once,
// and a deadline taken from the lease the service granted.
import type { HeartbeatAnswer, LegacyRecording } from './service';

export const HEARTBEAT_INTERVAL_MS = 5000;
/** However short the lease, a recording gets this long without a heartbeat before it counts as lost. */
export const MIN_LEASE_MS = 5000;

export type HeartbeatStatus = 'idle' | 'live' | 'unhealthy';

export interface HeartbeatCallbacks {
	beat(recordingUuid: string, clientInstanceId: string): Promise<HeartbeatAnswer>;
	onRecording(recording: LegacyRecording): void;
	onLost(): void;
	onStopRequested(): void;
}

/** Milliseconds of an ISO time, or NaN. */
function parseTime(value: unknown): number {
	return typeof value === 'string' && value ? Date.parse(value) : Number.NaN;
}

/** How long the lease lasts from now, or null when the recording says nothing usable. */
export function leaseDuration(recording: LegacyRecording): number | null {
	const expires = parseTime(recording.lease_expires_at);
	const from = parseTime(recording.last_heartbeat_at ?? recording.confirmed_at ?? recording.started_at);
	if (Number.isNaN(expires) || Number.isNaN(from)) return null;
	return Math.max(expires - from, MIN_LEASE_MS);
}

export function createHeartbeatRuntime(now: () => number = Date.now) {
	let status: HeartbeatStatus = 'idle';
	let timer: ReturnType<typeof setInterval> | null = null;
	let inFlight = false;
	let failures = 0;
	let deadline: number | null = null;
	let run = 0;

	function stopTimer(): void {
		if (timer !== null) clearInterval(timer);
		timer = null;
	}

	function resetDeadline(recording: LegacyRecording): void {
		const duration = leaseDuration(recording);
		deadline = duration === null ? null : now() + duration;
	}

	const passed = () => deadline !== null && now() > deadline;

	return {
		get status(): HeartbeatStatus {
			return status;
		},
		get failureCount(): number {
			return failures;
		},
		start(recording: LegacyRecording, clientInstanceId: string, callbacks: HeartbeatCallbacks): void {
			this.stop();
			const mine = ++run;
			status = 'live';
			failures = 0;
			resetDeadline(recording);
			const current = { recording };
			const lose = () => {
				status = 'unhealthy';
				stopTimer();
				callbacks.onLost();
			};
			const beat = async () => {
				if (status !== 'live' || inFlight || mine !== run) return;
				if (passed()) return lose();
				inFlight = true;
				try {
					const answer = await callbacks.beat(current.recording.uuid, clientInstanceId);
					if (mine !== run || status !== 'live') return;
					if (!answer?.recording) throw new Error('Recording heartbeat failed.');
					failures = 0;
					current.recording = answer.recording;
					callbacks.onRecording(answer.recording);
					resetDeadline(answer.recording);
					if (answer.should_continue === false) {
						this.stop();
						callbacks.onStopRequested();
					}
				} catch (error) {
					if (mine !== run || status !== 'live') return;
					failures += 1;
					console.warn('[recording] heartbeat failed:', error);
					if (passed()) lose();
				} finally {
					inFlight = false;
				}
			};
			timer = setInterval(() => void beat(), HEARTBEAT_INTERVAL_MS);
		},
		stop(): void {
			run += 1;
			stopTimer();
			inFlight = false;
			status = 'idle';
		}
	};
}

export type HeartbeatRuntime = ReturnType<typeof createHeartbeatRuntime>;
