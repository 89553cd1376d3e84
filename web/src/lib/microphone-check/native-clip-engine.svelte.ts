// The microphone check's clip engine in the desktop shell: the native clip recorder, polled for
// its level, handing back a WAV clip.
import { errorNameOf } from '$lib/recording/shared/capture/display';
import * as native from '$lib/recording/shared/capture/native-audio';
import { clipState, clipView, countElapsed, defaultClock, fixLength, releaseClip, settleBeforeStart, type ClipEngine, type EngineClock } from './clip-engine.svelte';

export const NATIVE_LEVEL_POLL_MS = 100;

export interface NativeClipCommands {
	startClipRecorder: typeof native.startClipRecorder;
	getClipRecorderLevel: typeof native.getClipRecorderLevel;
	stopClipRecorder: typeof native.stopClipRecorder;
	discardClipRecorder: typeof native.discardClipRecorder;
}

export function createNativeClipEngine(commands: NativeClipCommands = native, clock: EngineClock = defaultClock): ClipEngine {
	const state = clipState();
	let token = 0;
	let startedAt = 0;
	let pollTimer: ReturnType<typeof setInterval> | null = null;
	let elapsedTimer: ReturnType<typeof setInterval> | null = null;
	let stopping: Promise<void> | null = null;
	// Every native call goes through this chain, so calls reach the application in click order.
	let chain: Promise<unknown> = Promise.resolve();
	const serial = <T>(call: () => Promise<T>): Promise<T> => {
		const next = chain.then(call, call);
		chain = next.catch(() => {});
		return next;
	};

	const stopTimers = () => {
		if (pollTimer !== null) clearInterval(pollTimer);
		if (elapsedTimer !== null) clearInterval(elapsedTimer);
		pollTimer = elapsedTimer = null;
	};

	async function discard(): Promise<void> {
		token++;
		stopTimers();
		state.level = 0;
		state.elapsedMs = 0;
		releaseClip(state, clock);
		state.errorName = null;
		state.status = 'idle';
		try {
			await serial(() => commands.discardClipRecorder());
		} catch (error) {
			console.error('[microphone-check] Native discard failed:', error);
			state.errorName = errorNameOf(error, 'NativeDiscardError');
			state.status = 'error';
		}
	}

	async function poll(mine: number): Promise<void> {
		try {
			const answer = await serial(() => commands.getClipRecorderLevel());
			if (mine !== token || state.status !== 'recording') return;
			if (!answer.active) {
				stopTimers();
				state.errorName = 'NativeRecorderInactive';
				state.status = 'error';
				state.level = 0;
				return;
			}
			state.level = answer.level ?? 0;
		} catch (error) {
			if (mine === token) state.errorName = errorNameOf(error);
		}
	}

	async function start(deviceId: string | null): Promise<boolean> {
		const settled = await settleBeforeStart(state, stopping, discard);
		if (settled !== 'go') return settled === 'running';
		const mine = ++token;
		state.status = 'starting';
		try {
			const answer = await serial(() => commands.startClipRecorder({ device_id: deviceId }));
			if (mine !== token) {
				await serial(() => commands.discardClipRecorder()).catch((error) => console.error('[microphone-check] Unable to discard a cancelled native start:', error));
				return false;
			}
			if (!answer.active) throw Object.assign(new Error('NativeRecorderInactive'), { name: 'NativeRecorderInactive' });
			state.level = answer.level ?? 0;
			state.status = 'recording';
			startedAt = clock.now();
			pollTimer = setInterval(() => void poll(mine), NATIVE_LEVEL_POLL_MS);
			elapsedTimer = countElapsed(state, clock, startedAt, () => mine === token, stop);
			return true;
		} catch (error) {
			if (mine !== token) return false;
			state.errorName = errorNameOf(error);
			stopTimers();
			await serial(() => commands.discardClipRecorder()).catch((e) => console.error('[microphone-check] Native cleanup after start failure failed:', e));
			state.status = 'error';
			return false;
		}
	}

	function stop(): Promise<void> {
		if (state.status === 'stopping' && stopping) return stopping;
		if (state.status !== 'recording') return Promise.resolve();
		const mine = token;
		state.status = 'stopping';
		stopTimers();
		const elapsed = fixLength(state, clock, startedAt);
		stopping = (async () => {
			try {
				const bytes = await serial(() => commands.stopClipRecorder());
				if (mine !== token) return;
				const url = clock.createObjectUrl(new Blob([bytes], { type: 'audio/wav' }));
				state.recording = { url, mimeType: 'audio/wav', durationMs: elapsed };
				state.status = 'ready';
			} catch (error) {
				if (mine !== token) return;
				state.errorName = errorNameOf(error);
				state.status = 'error';
			} finally {
				stopping = null;
			}
		})();
		return stopping;
	}

	return Object.assign(clipView(state), { start, stop, discard });
}
