// The microphone check's clip engine in a browser: a media recorder over the chosen microphone,
// its level read from an analyser once a frame.
import { errorNameOf } from '$lib/recording/shared/capture/display';
import { clipState, clipView, countElapsed, defaultClock, fixLength, releaseClip, settleBeforeStart, type ClipEngine, type EngineClock } from './clip-engine.svelte';

export const ANALYSER_FFT_SIZE = 512;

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
		// The page's discard cannot fail: it always clears to idle.
		if ((await settleBeforeStart(state, stopping, discard)) === 'running') return true;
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

	return Object.assign(clipView(state), { start, stop, discard });
}
