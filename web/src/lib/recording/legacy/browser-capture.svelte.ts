// The page's own microphone capture for the legacy recording path: microphone → 16 kHz audio
// context → worklet "pcm-processor" → 4,096-sample signed 16-bit chunks, with the signal
// watched for gaps, the context resumed when the page comes back, and the screen kept awake.
import { createWakeLockKeeper, type WakeLockEnvironment, type WakeLockStatus } from '$lib/recording/shared/wake-lock';
import { recordingCrumb as crumb } from './engine';

export const CAPTURE_SAMPLE_RATE = 16_000;
/** Served at the site root beside the page (and among the desktop build's embedded files). */
export const PCM_WORKLET_URL = '/pcm-processor.worklet.js';
export const GAP_CHECK_MS = 1_000;
export const NO_CHUNK_GAP_MS = 3_000;
export const DEFICIT_GAP_MS = 5_000;

export interface BrowserCaptureEnvironment {
	mediaDevices?: { getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> };
	AudioContext?: new (options: AudioContextOptions) => AudioContext;
	createWorkletNode(context: AudioContext, name: string, options: AudioWorkletNodeOptions): AudioWorkletNode;
	document?: Document;
	/** Null: no screen wake lock in this browser. */
	wakeLock: WakeLockEnvironment | null;
	now(): number;
}

function defaultWakeLock(): WakeLockEnvironment | null {
	const wakeLock = (globalThis.navigator as Navigator & { wakeLock?: { request(type: 'screen'): Promise<WakeLockSentinel> } })?.wakeLock;
	if (!wakeLock) return null;
	return { request: () => wakeLock.request('screen'), document: typeof document === 'undefined' ? undefined : document };
}

export const defaultCaptureEnvironment = (): BrowserCaptureEnvironment => ({
	mediaDevices: globalThis.navigator?.mediaDevices,
	AudioContext: (globalThis as { AudioContext?: BrowserCaptureEnvironment['AudioContext'] }).AudioContext,
	createWorkletNode: (context, name, options) => new AudioWorkletNode(context, name, options),
	document: typeof document === 'undefined' ? undefined : document,
	wakeLock: defaultWakeLock(),
	now: () => Date.now()
});

export interface CaptureStartResult {
	requestedDeviceId: string | null;
	actualDeviceId: string;
	actualDeviceLabel: string;
	usedFallback: boolean;
}

const FALLBACK_ERRORS = ['NotFoundError', 'NotReadableError', 'OverconstrainedError'];

/** samples received short of what the elapsed time should have brought, in ms. */
export function sampleDeficitMs(elapsedMs: number, receivedSamples: number): number {
	const expected = Math.floor((elapsedMs / 1000) * CAPTURE_SAMPLE_RATE);
	return Math.floor((Math.max(0, expected - receivedSamples) / CAPTURE_SAMPLE_RATE) * 1000);
}

/** The fields are the page's reactive view of the capture; only the capture writes them. */
class BrowserPcmCaptureSession {
	isRecording = $state(false);
	duration = $state(0);
	audioLevel = $state(0);
	deviceLabel = $state('');
	deviceId = $state('');
	deviceDisconnected = $state(false);
	hasReceivedSignal = $state(false);
	signalLost = $state(false);
	wakeLockStatus = $state<WakeLockStatus>('idle');
	audioContextState = $state<string>('unavailable');
	audioSuspensionCount = $state(0);
	sampleDeficitMs = $state(0);

	readonly #env: BrowserCaptureEnvironment;
	#onChunk: ((chunk: ArrayBuffer) => void) | null = null;
	#onCaptureLost: ((reason: 'microphone_disconnected') => void) | null = null;

	#stream: MediaStream | null = null;
	#context: AudioContext | null = null;
	#source: MediaStreamAudioSourceNode | null = null;
	#node: AudioWorkletNode | null = null;
	#gapTimer: ReturnType<typeof setInterval> | null = null;
	#wakeLock: ReturnType<typeof createWakeLockKeeper> | null = null;
	#stopVisibility: (() => void) | null = null;
	#startedAt = 0;
	#lastChunkAt: number | null = null;
	#receivedSamples = 0;
	#trackEndedReported = false;
	#stopping = false;

	constructor(env: BrowserCaptureEnvironment) {
		this.#env = env;
	}

	setChunkHandler(handler: ((chunk: ArrayBuffer) => void) | null): void {
		this.#onChunk = handler;
	}

	setCaptureLostHandler(handler: ((reason: 'microphone_disconnected') => void) | null): void {
		this.#onCaptureLost = handler;
	}

	#resetSignal(): void {
		this.audioLevel = 0;
		this.duration = 0;
		this.deviceDisconnected = false;
		this.hasReceivedSignal = false;
		this.signalLost = false;
		this.audioSuspensionCount = 0;
		this.sampleDeficitMs = 0;
		this.#lastChunkAt = null;
		this.#receivedSamples = 0;
		this.#trackEndedReported = false;
	}

	#noteChunk(chunk: ArrayBuffer): void {
		const env = this.#env;
		this.hasReceivedSignal = true;
		this.signalLost = false;
		this.#lastChunkAt = env.now();
		this.#receivedSamples += Math.floor(chunk.byteLength / 2);
		this.duration = Math.floor(this.#receivedSamples / CAPTURE_SAMPLE_RATE);
		this.sampleDeficitMs = sampleDeficitMs(env.now() - this.#startedAt, this.#receivedSamples);
	}

	#gapCheck(): void {
		const env = this.#env;
		if (!this.isRecording || this.deviceDisconnected) return;
		const reference = this.#lastChunkAt ?? this.#startedAt;
		this.sampleDeficitMs = sampleDeficitMs(env.now() - this.#startedAt, this.#receivedSamples);
		const noRecentChunk = env.now() - reference > NO_CHUNK_GAP_MS;
		const gap = noRecentChunk || this.sampleDeficitMs > DEFICIT_GAP_MS;
		if (gap && !this.signalLost) {
			this.audioSuspensionCount += 1;
			console.warn('Audio capture gap detected.');
			crumb(
				'recording_audio_gap_detected',
				{ sampleDeficitMs: this.sampleDeficitMs, noRecentChunk, audioContextState: this.audioContextState },
				'warning'
			);
		}
		this.signalLost = gap;
	}

	#watchVisibility(): void {
		const doc = this.#env.document;
		if (!doc) return;
		const onVisibility = () => {
			crumb('recording_visibility_changed', {
				visibilityState: doc.visibilityState,
				audioContextState: this.audioContextState,
				wakeLockStatus: this.wakeLockStatus
			});
			const context = this.#context;
			if (doc.visibilityState !== 'visible' || !context) return;
			if (context.state === 'suspended') {
				context.resume().then(
					() => crumb('recording_audio_context_resumed', { state: this.#context?.state }),
					() => crumb('recording_audio_context_resume_failed', {}, 'warning')
				);
			}
			// The keeper asks for the wake lock again by itself when the page is visible.
		};
		doc.addEventListener('visibilitychange', onVisibility);
		this.#stopVisibility = () => doc.removeEventListener('visibilitychange', onVisibility);
	}

	async #teardown(): Promise<void> {
		if (this.#gapTimer !== null) clearInterval(this.#gapTimer);
		this.#gapTimer = null;
		this.#stopVisibility?.();
		this.#stopVisibility = null;
		if (this.#wakeLock) {
			this.#wakeLock.dispose();
			this.#wakeLock = null;
			if (this.wakeLockStatus !== 'unsupported') this.wakeLockStatus = 'released';
			crumb('recording_browser_wake_lock_released');
		}
		try {
			this.#source?.disconnect();
		} catch {
			// Already disconnected.
		}
		const node = this.#node;
		if (node) {
			node.port.onmessage = null;
			try {
				node.disconnect();
			} catch {
				// Already disconnected.
			}
			node.port.close();
		}
		this.#source = null;
		this.#node = null;
		const ctx = this.#context;
		this.#context = null;
		if (ctx) {
			await ctx.close().catch(() => {});
			this.audioContextState = 'closed';
		}
		const tracks = this.#stream?.getTracks() ?? [];
		this.#stream = null;
		// Stopping a track ourselves is not a lost microphone.
		this.#trackEndedReported = true;
		for (const track of tracks) track.stop();
		this.isRecording = false;
		this.#resetSignal();
	}

	async #attempt(deviceId: string | null): Promise<{ id: string; label: string }> {
		const env = this.#env;
		if (!env.mediaDevices?.getUserMedia) throw new DOMException('Microphone capture is not supported.', 'NotSupportedError');
		if (!env.AudioContext) throw new DOMException('AudioContext is not supported.', 'NotSupportedError');
		const audio: MediaTrackConstraints = {
			sampleRate: { ideal: CAPTURE_SAMPLE_RATE },
			channelCount: { ideal: 1 },
			echoCancellation: true,
			noiseSuppression: true
		};
		if (deviceId) audio.deviceId = { exact: deviceId };
		const stream = await env.mediaDevices.getUserMedia({ audio });
		this.#stream = stream;
		const track = stream.getAudioTracks()[0];
		const label = track?.label ?? '';
		const id = (track?.getSettings?.().deviceId as string | undefined) || deviceId || '';
		this.#resetSignal();
		this.#startedAt = env.now();
		track?.addEventListener('ended', () => {
			if (this.#trackEndedReported || this.#stopping) return;
			this.#trackEndedReported = true;
			this.deviceDisconnected = true;
			this.signalLost = true;
			crumb(
				'recording_microphone_track_ended',
				{ audioContextState: this.audioContextState, sampleDeficitMs: this.sampleDeficitMs },
				'warning'
			);
			this.#onCaptureLost?.('microphone_disconnected');
		});

		const ctx = new env.AudioContext({ sampleRate: CAPTURE_SAMPLE_RATE });
		this.#context = ctx;
		this.audioContextState = ctx.state;
		ctx.addEventListener('statechange', () => {
			if (this.#context !== ctx) return;
			this.audioContextState = ctx.state;
			const suspended = ctx.state === 'suspended';
			crumb('recording_audio_context_state_changed', { state: ctx.state }, suspended ? 'warning' : 'info');
			if (suspended && this.isRecording) {
				this.audioSuspensionCount += 1;
				console.warn('AudioContext suspended during recording.');
			}
		});
		await ctx.audioWorklet.addModule(PCM_WORKLET_URL);
		// The stream as it is now: a stop during the worklet's load has taken it away.
		const source = ctx.createMediaStreamSource(this.#stream as MediaStream);
		this.#source = source;
		const node = env.createWorkletNode(ctx, 'pcm-processor', {
			numberOfInputs: 1,
			numberOfOutputs: 0,
			processorOptions: { sampleRate: ctx.sampleRate }
		});
		this.#node = node;
		node.port.onmessage = (event: MessageEvent) => {
			const data = event.data as { type?: string; level?: number; pcm?: ArrayBuffer };
			if (data?.type === 'level' && typeof data.level === 'number') this.audioLevel = data.level;
			else if (data?.type === 'audio' && data.pcm instanceof ArrayBuffer) {
				this.#noteChunk(data.pcm);
				this.#onChunk?.(data.pcm);
			}
		};
		// Not connected to any output: the worklet only listens.
		source.connect(node);
		if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
		return { id, label };
	}

	async start(deviceId: string | null = null): Promise<CaptureStartResult> {
		if (this.isRecording)
			return { requestedDeviceId: deviceId, actualDeviceId: this.deviceId, actualDeviceLabel: this.deviceLabel, usedFallback: false };
		this.#stopping = false;
		let usedFallback = false;
		let found: { id: string; label: string };
		try {
			found = await this.#attempt(deviceId);
		} catch (error) {
			await this.#teardown();
			const name = (error as { name?: string } | null)?.name ?? '';
			if (!deviceId || !FALLBACK_ERRORS.includes(name)) throw error;
			usedFallback = true;
			try {
				found = await this.#attempt(null);
			} catch (second) {
				await this.#teardown();
				throw second;
			}
		}
		this.deviceId = found.id;
		this.deviceLabel = found.label;
		this.#gapTimer = setInterval(() => this.#gapCheck(), GAP_CHECK_MS);
		this.#watchVisibility();
		this.#wakeLock = createWakeLockKeeper(this.#env.wakeLock, (status) => {
			this.wakeLockStatus = status;
			if (status === 'unsupported') crumb('recording_browser_wake_lock_unsupported');
			else if (status === 'active') crumb('recording_browser_wake_lock_acquired', { wakeLockStatus: status });
			else if (status === 'denied') crumb('recording_browser_wake_lock_failed', {}, 'warning');
			else if (status === 'lost') crumb('recording_browser_wake_lock_lost', { isRecording: this.isRecording }, 'warning');
		});
		this.#wakeLock.want(true);
		this.isRecording = true;
		crumb('recording_capture_started', {
			requestedDevice: deviceId ? 'selected' : 'default',
			actualDevicePresent: Boolean(found.id),
			usedFallback,
			audioContextSampleRate: this.#context?.sampleRate
		});
		return { requestedDeviceId: deviceId, actualDeviceId: found.id, actualDeviceLabel: found.label, usedFallback };
	}

	async stop(): Promise<void> {
		if (!this.isRecording && !this.#context && !this.#stream) return;
		this.#stopping = true;
		await this.#teardown();
		this.deviceLabel = '';
		this.deviceId = '';
	}
}

export function createBrowserPcmCapture(env: BrowserCaptureEnvironment = defaultCaptureEnvironment()) {
	return new BrowserPcmCaptureSession(env);
}

export type BrowserPcmCapture = ReturnType<typeof createBrowserPcmCapture>;
