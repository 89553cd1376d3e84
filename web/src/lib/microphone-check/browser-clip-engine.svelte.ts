// The microphone check's clip engine in a browser: a media recorder over the chosen microphone,
// its level read from an analyser once a frame.
import { errorNameOf } from '$lib/recording/shared/capture/display';
import { ClipEngineBase, defaultClock, type ClipEngine, type EngineClock } from './clip-engine.svelte';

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

export class BrowserClipEngine extends ClipEngineBase {
	readonly #env: BrowserClipEnvironment;
	#token = 0;
	#startedAt = 0;
	#stream: MediaStream | null = null;
	#context: AudioContext | null = null;
	#nodes: AudioNode[] = [];
	#recorder: MediaRecorder | null = null;
	#frame: number | null = null;
	#elapsedTimer: ReturnType<typeof setInterval> | null = null;
	#chunks: Blob[] = [];
	#stopping: Promise<void> | null = null;

	constructor(env: BrowserClipEnvironment = defaultBrowserEnvironment(), clock: EngineClock = defaultClock) {
		super(clock);
		this.#env = env;
	}

	#stopLevelLoop() {
		if (this.#frame !== null) this.#env.cancelFrame(this.#frame);
		this.#frame = null;
		if (this.#elapsedTimer !== null) clearInterval(this.#elapsedTimer);
		this.#elapsedTimer = null;
	}

	async #cleanUp(): Promise<void> {
		this.#stopLevelLoop();
		for (const node of this.#nodes) {
			try {
				node.disconnect();
			} catch {
				// Already disconnected.
			}
		}
		this.#nodes = [];
		const ctx = this.#context;
		this.#context = null;
		if (ctx) await ctx.close().catch((error) => console.warn('[microphone-check] Unable to close the browser audio context:', error));
		for (const track of this.#stream?.getTracks() ?? []) track.stop();
		this.#stream = null;
	}

	async discard(): Promise<void> {
		this.#token++;
		const recorder = this.#recorder;
		if (recorder && recorder.state !== 'inactive') {
			try {
				recorder.stop();
			} catch (error) {
				console.warn('[microphone-check] Unable to stop the discarded MediaRecorder:', error);
			}
		}
		this.#recorder = null;
		await this.#cleanUp();
		this.releaseClip();
		this.#chunks = [];
		this.level = 0;
		this.elapsedMs = 0;
		this.errorName = null;
		this.status = 'idle';
	}

	async start(deviceId: string | null): Promise<boolean> {
		// The page's discard cannot fail: it always clears to idle.
		if ((await this.settleBeforeStart(this.#stopping)) === 'running') return true;
		const mine = ++this.#token;
		const env = this.#env;
		this.status = 'starting';
		this.elapsedMs = 0;
		this.#chunks = [];
		try {
			const audio: MediaTrackConstraints = { channelCount: { ideal: 1 }, echoCancellation: true, noiseSuppression: true };
			if (deviceId) audio.deviceId = { exact: deviceId };
			const got = await env.getUserMedia({ audio });
			if (mine !== this.#token) {
				for (const track of got.getTracks()) track.stop();
				return false;
			}
			this.#stream = got;
			const ctx = env.createAudioContext();
			this.#context = ctx;
			await ctx.resume();
			if (mine !== this.#token) {
				await this.#cleanUp();
				return false;
			}
			const source = ctx.createMediaStreamSource(got);
			const analyser = ctx.createAnalyser();
			analyser.fftSize = ANALYSER_FFT_SIZE;
			source.connect(analyser);
			this.#nodes = [source, analyser];
			const rec = env.createMediaRecorder(got);
			this.#recorder = rec;
			rec.addEventListener('dataavailable', (event: BlobEvent) => {
				if (mine === this.#token && event.data && event.data.size > 0) this.#chunks.push(event.data);
			});
			for (const track of got.getAudioTracks())
				track.addEventListener('ended', () => void (mine === this.#token ? this.stop() : undefined));
			rec.start();
			this.status = 'recording';
			this.#startedAt = this.clock.now();
			const bytes = new Uint8Array(analyser.fftSize);
			const read = () => {
				if (mine !== this.#token || this.status !== 'recording') return;
				analyser.getByteTimeDomainData(bytes);
				this.level = analyserLevel(bytes);
				this.#frame = env.requestFrame(read);
			};
			this.#frame = env.requestFrame(read);
			this.#elapsedTimer = this.countElapsed(this.#startedAt, () => mine === this.#token);
			return true;
		} catch (error) {
			if (mine !== this.#token) return false;
			this.errorName = errorNameOf(error);
			this.#recorder = null;
			await this.#cleanUp();
			this.status = 'error';
			return false;
		}
	}

	stop(): Promise<void> {
		if (this.status === 'stopping' && this.#stopping) return this.#stopping;
		const rec = this.#recorder;
		if (this.status !== 'recording' || !rec) return Promise.resolve();
		const mine = this.#token;
		this.status = 'stopping';
		this.#stopLevelLoop();
		const elapsed = this.fixLength(this.#startedAt);
		this.#stopping = new Promise<void>((resolve) => {
			const fail = async (error: unknown) => {
				if (mine !== this.#token) return resolve();
				await this.#cleanUp();
				this.errorName = error instanceof DOMException ? error.name : 'MediaRecorderError';
				this.status = 'error';
				resolve();
			};
			rec.addEventListener(
				'stop',
				async () => {
					if (mine !== this.#token) return resolve();
					await this.#cleanUp();
					const type = rec.mimeType || 'audio/webm';
					const url = this.clock.createObjectUrl(new Blob(this.#chunks, { type }));
					this.recording = { url, mimeType: type, durationMs: elapsed };
					this.status = 'ready';
					this.#recorder = null;
					resolve();
				},
				{ once: true }
			);
			rec.addEventListener('error', (event) => void fail((event as unknown as { error?: unknown }).error), { once: true });
			try {
				rec.stop();
			} catch (error) {
				void fail(error);
			}
		}).finally(() => {
			this.#stopping = null;
		});
		return this.#stopping;
	}
}

export const createBrowserClipEngine = (env?: BrowserClipEnvironment, clock?: EngineClock): ClipEngine => new BrowserClipEngine(env, clock);
