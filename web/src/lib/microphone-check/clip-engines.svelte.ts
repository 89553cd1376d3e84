// The microphone check's two clip engines: the native clip recorder in the desktop shell,
// a media recorder in a browser. Both record at most one minute and hand back a local audio
// object to play. Every operation carries a token; results of an older one are dropped.
import { errorNameOf } from '$lib/recording/capture/display';
import * as native from '$lib/recording/capture/native-audio';

export const CLIP_LIMIT_MS = 60_000;
export const NATIVE_LEVEL_POLL_MS = 100;
export const ELAPSED_UPDATE_MS = 200;
export const ANALYSER_FFT_SIZE = 512;

export type ClipStatus = 'idle' | 'starting' | 'recording' | 'stopping' | 'ready' | 'error';

export interface ClipRecording {
	url: string;
	mimeType: string;
	durationMs: number;
}

export interface ClipEngine {
	readonly status: ClipStatus;
	readonly level: number;
	readonly elapsedMs: number;
	readonly errorName: string | null;
	readonly recording: ClipRecording | null;
	start(deviceId: string | null): Promise<boolean>;
	stop(): Promise<void>;
	discard(): Promise<void>;
}

interface EngineClock {
	now(): number;
	createObjectUrl(blob: Blob): string;
	revokeObjectUrl(url: string): void;
}

const defaultClock: EngineClock = {
	now: () => Date.now(),
	createObjectUrl: (blob) => URL.createObjectURL(blob),
	revokeObjectUrl: (url) => URL.revokeObjectURL(url)
};

function clipState() {
	const state = $state({
		status: 'idle' as ClipStatus,
		level: 0,
		elapsedMs: 0,
		errorName: null as string | null,
		recording: null as ClipRecording | null
	});
	return state;
}

type ClipState = ReturnType<typeof clipState>;

// Counts the clip's time while the recording of this start runs, and ends it at the limit.
function countElapsed(state: ClipState, clock: EngineClock, startedAt: number, current: () => boolean, stop: () => Promise<void>) {
	return setInterval(() => {
		if (!current() || state.status !== 'recording') return;
		state.elapsedMs = Math.min(clock.now() - startedAt, CLIP_LIMIT_MS);
		if (clock.now() - startedAt >= CLIP_LIMIT_MS) void stop();
	}, ELAPSED_UPDATE_MS);
}

// On stop: the level falls to zero and the clip's length is fixed; answers that length.
function fixLength(state: ClipState, clock: EngineClock, startedAt: number): number {
	state.level = 0;
	state.elapsedMs = Math.min(clock.now() - startedAt, CLIP_LIMIT_MS);
	return state.elapsedMs;
}

function releaseClip(state: ClipState, clock: EngineClock) {
	if (state.recording) clock.revokeObjectUrl(state.recording.url);
	state.recording = null;
}

function view(state: ClipState) {
	return {
		get status() {
			return state.status;
		},
		get level() {
			return state.level;
		},
		get elapsedMs() {
			return state.elapsedMs;
		},
		get errorName() {
			return state.errorName;
		},
		get recording() {
			return state.recording;
		}
	};
}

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
		if (state.status === 'starting' || state.status === 'recording') return true;
		if (state.status === 'stopping' && stopping) await stopping.catch(() => {});
		await discard();
		if (state.status === 'error') return false;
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

	return Object.assign(view(state), { start, stop, discard });
}

export interface BrowserClipEnvironment {
	getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
	createAudioContext(): AudioContext;
	createMediaRecorder(stream: MediaStream): MediaRecorder;
	requestFrame(callback: () => void): number;
	cancelFrame(handle: number): void;
}

const defaultBrowserEnvironment = (): BrowserClipEnvironment => ({
	getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
	createAudioContext: () => new AudioContext(),
	createMediaRecorder: (stream) => new MediaRecorder(stream),
	requestFrame: (cb) => requestAnimationFrame(cb),
	cancelFrame: (h) => cancelAnimationFrame(h)
});

export function analyserLevel(bytes: Uint8Array): number {
	if (bytes.length === 0) return 0;
	let sum = 0;
	for (const b of bytes) {
		const v = (b - 128) / 128;
		sum += v * v;
	}
	return Math.sqrt(sum / bytes.length);
}

export function createBrowserClipEngine(env: BrowserClipEnvironment = defaultBrowserEnvironment(), clock: EngineClock = defaultClock): ClipEngine {
	const state = clipState();
	let token = 0;
	let startedAt = 0;
	let stream: MediaStream | null = null;
	let context: AudioContext | null = null;
	let nodes: AudioNode[] = [];
	let recorder: MediaRecorder | null = null;
	let frame: number | null = null;
	let elapsedTimer: ReturnType<typeof setInterval> | null = null;
	let chunks: Blob[] = [];
	let stopping: Promise<void> | null = null;

	const stopLevelLoop = () => {
		if (frame !== null) env.cancelFrame(frame);
		frame = null;
		if (elapsedTimer !== null) clearInterval(elapsedTimer);
		elapsedTimer = null;
	};

	async function cleanUp(): Promise<void> {
		stopLevelLoop();
		for (const node of nodes) {
			try {
				node.disconnect();
			} catch {
				// Already disconnected.
			}
		}
		nodes = [];
		const ctx = context;
		context = null;
		if (ctx) await ctx.close().catch((error) => console.warn('[microphone-check] Unable to close the browser audio context:', error));
		for (const track of stream?.getTracks() ?? []) track.stop();
		stream = null;
	}


	async function discard(): Promise<void> {
		token++;
		if (recorder && recorder.state !== 'inactive') {
			try {
				recorder.stop();
			} catch (error) {
				console.warn('[microphone-check] Unable to stop the discarded MediaRecorder:', error);
			}
		}
		recorder = null;
		await cleanUp();
		releaseClip(state, clock);
		chunks = [];
		state.level = 0;
		state.elapsedMs = 0;
		state.errorName = null;
		state.status = 'idle';
	}

	async function start(deviceId: string | null): Promise<boolean> {
		if (state.status === 'starting' || state.status === 'recording') return true;
		if (state.status === 'stopping' && stopping) await stopping.catch(() => {});
		await discard();
		const mine = ++token;
		state.status = 'starting';
		state.elapsedMs = 0;
		chunks = [];
		try {
			const audio: MediaTrackConstraints = { channelCount: { ideal: 1 }, echoCancellation: true, noiseSuppression: true };
			if (deviceId) audio.deviceId = { exact: deviceId };
			const got = await env.getUserMedia({ audio });
			if (mine !== token) {
				for (const track of got.getTracks()) track.stop();
				return false;
			}
			stream = got;
			const ctx = env.createAudioContext();
			context = ctx;
			await ctx.resume();
			if (mine !== token) {
				await cleanUp();
				return false;
			}
			const source = ctx.createMediaStreamSource(got);
			const analyser = ctx.createAnalyser();
			analyser.fftSize = ANALYSER_FFT_SIZE;
			source.connect(analyser);
			nodes = [source, analyser];
			const rec = env.createMediaRecorder(got);
			recorder = rec;
			rec.addEventListener('dataavailable', (event: BlobEvent) => {
				if (mine === token && event.data && event.data.size > 0) chunks.push(event.data);
			});
			for (const track of got.getAudioTracks()) track.addEventListener('ended', () => void (mine === token ? stop() : undefined));
			rec.start();
			state.status = 'recording';
			startedAt = clock.now();
			const bytes = new Uint8Array(analyser.fftSize);
			const read = () => {
				if (mine !== token || state.status !== 'recording') return;
				analyser.getByteTimeDomainData(bytes);
				state.level = analyserLevel(bytes);
				frame = env.requestFrame(read);
			};
			frame = env.requestFrame(read);
			elapsedTimer = countElapsed(state, clock, startedAt, () => mine === token, stop);
			return true;
		} catch (error) {
			if (mine !== token) return false;
			state.errorName = errorNameOf(error);
			recorder = null;
			await cleanUp();
			state.status = 'error';
			return false;
		}
	}

	function stop(): Promise<void> {
		if (state.status === 'stopping' && stopping) return stopping;
		if (state.status !== 'recording' || !recorder) return Promise.resolve();
		const mine = token;
		const rec = recorder;
		state.status = 'stopping';
		stopLevelLoop();
		const elapsed = fixLength(state, clock, startedAt);
		stopping = new Promise<void>((resolve) => {
			const fail = async (error: unknown) => {
				if (mine !== token) return resolve();
				await cleanUp();
				state.errorName = error instanceof DOMException ? error.name : 'MediaRecorderError';
				state.status = 'error';
				resolve();
			};
			rec.addEventListener('stop', async () => {
				if (mine !== token) return resolve();
				await cleanUp();
				const type = rec.mimeType || 'audio/webm';
				const url = clock.createObjectUrl(new Blob(chunks, { type }));
				state.recording = { url, mimeType: type, durationMs: elapsed };
				state.status = 'ready';
				recorder = null;
				resolve();
			}, { once: true });
			rec.addEventListener('error', (event) => void fail((event as unknown as { error?: unknown }).error), { once: true });
			try {
				rec.stop();
			} catch (error) {
				void fail(error);
			}
		}).finally(() => {
			stopping = null;
		});
		return stopping;
	}

	return Object.assign(view(state), { start, stop, discard });
}
