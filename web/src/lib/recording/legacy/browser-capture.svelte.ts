// The page's own microphone capture for the legacy recording path: microphone → 16 kHz audio
// context → worklet "pcm-processor" → 4,096-sample signed 16-bit chunks, with the signal
// watched for gaps, the context resumed when the page comes back, and the screen kept awake.
import { createWakeLockKeeper, type WakeLockEnvironment, type WakeLockStatus } from '$lib/recording/v3/wake-lock';
import { crumb } from './upload-session';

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

export function createBrowserPcmCapture(env: BrowserCaptureEnvironment = defaultCaptureEnvironment()) {
	const state = $state({
		isRecording: false,
		duration: 0,
		audioLevel: 0,
		deviceLabel: '',
		deviceId: '',
		deviceDisconnected: false,
		hasReceivedSignal: false,
		signalLost: false,
		wakeLockStatus: 'idle' as WakeLockStatus,
		audioContextState: 'unavailable' as string,
		audioSuspensionCount: 0,
		sampleDeficitMs: 0
	});

	let onChunk: ((chunk: ArrayBuffer) => void) | null = null;
	let onCaptureLost: ((reason: 'microphone_disconnected') => void) | null = null;

	let stream: MediaStream | null = null;
	let context: AudioContext | null = null;
	let source: MediaStreamAudioSourceNode | null = null;
	let node: AudioWorkletNode | null = null;
	let gapTimer: ReturnType<typeof setInterval> | null = null;
	let wakeLock: ReturnType<typeof createWakeLockKeeper> | null = null;
	let stopVisibility: (() => void) | null = null;
	let startedAt = 0;
	let lastChunkAt: number | null = null;
	let receivedSamples = 0;
	let trackEndedReported = false;
	let stopping = false;

	function resetSignal(): void {
		state.audioLevel = 0;
		state.duration = 0;
		state.deviceDisconnected = false;
		state.hasReceivedSignal = false;
		state.signalLost = false;
		state.audioSuspensionCount = 0;
		state.sampleDeficitMs = 0;
		lastChunkAt = null;
		receivedSamples = 0;
		trackEndedReported = false;
	}

	function noteChunk(chunk: ArrayBuffer): void {
		state.hasReceivedSignal = true;
		state.signalLost = false;
		lastChunkAt = env.now();
		receivedSamples += Math.floor(chunk.byteLength / 2);
		state.duration = Math.floor(receivedSamples / CAPTURE_SAMPLE_RATE);
		state.sampleDeficitMs = sampleDeficitMs(env.now() - startedAt, receivedSamples);
	}

	function gapCheck(): void {
		if (!state.isRecording || state.deviceDisconnected) return;
		const reference = lastChunkAt ?? startedAt;
		state.sampleDeficitMs = sampleDeficitMs(env.now() - startedAt, receivedSamples);
		const noRecentChunk = env.now() - reference > NO_CHUNK_GAP_MS;
		const gap = noRecentChunk || state.sampleDeficitMs > DEFICIT_GAP_MS;
		if (gap && !state.signalLost) {
			state.audioSuspensionCount += 1;
			console.warn('Audio capture gap detected.');
			crumb(
				'recording_audio_gap_detected',
				{ sampleDeficitMs: state.sampleDeficitMs, noRecentChunk, audioContextState: state.audioContextState },
				'warning'
			);
		}
		state.signalLost = gap;
	}

	function watchVisibility(): void {
		const doc = env.document;
		if (!doc) return;
		const onVisibility = () => {
			crumb('recording_visibility_changed', {
				visibilityState: doc.visibilityState,
				audioContextState: state.audioContextState,
				wakeLockStatus: state.wakeLockStatus
			});
			if (doc.visibilityState !== 'visible' || !context) return;
			if (context.state === 'suspended') {
				context.resume().then(
					() => crumb('recording_audio_context_resumed', { state: context?.state }),
					() => crumb('recording_audio_context_resume_failed', {}, 'warning')
				);
			}
			// The keeper asks for the wake lock again by itself when the page is visible.
		};
		doc.addEventListener('visibilitychange', onVisibility);
		stopVisibility = () => doc.removeEventListener('visibilitychange', onVisibility);
	}

	async function teardown(): Promise<void> {
		if (gapTimer !== null) clearInterval(gapTimer);
		gapTimer = null;
		stopVisibility?.();
		stopVisibility = null;
		if (wakeLock) {
			wakeLock.dispose();
			wakeLock = null;
			if (state.wakeLockStatus !== 'unsupported') state.wakeLockStatus = 'released';
			crumb('recording_browser_wake_lock_released');
		}
		try {
			source?.disconnect();
		} catch {
			// Already disconnected.
		}
		if (node) {
			node.port.onmessage = null;
			try {
				node.disconnect();
			} catch {
				// Already disconnected.
			}
			node.port.close();
		}
		source = null;
		node = null;
		const ctx = context;
		context = null;
		if (ctx) {
			await ctx.close().catch(() => {});
			state.audioContextState = 'closed';
		}
		const tracks = stream?.getTracks() ?? [];
		stream = null;
		// Stopping a track ourselves is not a lost microphone.
		trackEndedReported = true;
		for (const track of tracks) track.stop();
		state.isRecording = false;
		resetSignal();
	}

	async function attempt(deviceId: string | null): Promise<{ id: string; label: string }> {
		if (!env.mediaDevices?.getUserMedia) throw new DOMException('Microphone capture is not supported.', 'NotSupportedError');
		if (!env.AudioContext) throw new DOMException('AudioContext is not supported.', 'NotSupportedError');
		const audio: MediaTrackConstraints = {
			sampleRate: { ideal: CAPTURE_SAMPLE_RATE },
			channelCount: { ideal: 1 },
			echoCancellation: true,
			noiseSuppression: true
		};
		if (deviceId) audio.deviceId = { exact: deviceId };
		stream = await env.mediaDevices.getUserMedia({ audio });
		const track = stream.getAudioTracks()[0];
		const label = track?.label ?? '';
		const id = (track?.getSettings?.().deviceId as string | undefined) || deviceId || '';
		resetSignal();
		startedAt = env.now();
		track?.addEventListener('ended', () => {
			if (trackEndedReported || stopping) return;
			trackEndedReported = true;
			state.deviceDisconnected = true;
			state.signalLost = true;
			crumb(
				'recording_microphone_track_ended',
				{ audioContextState: state.audioContextState, sampleDeficitMs: state.sampleDeficitMs },
				'warning'
			);
			onCaptureLost?.('microphone_disconnected');
		});

		const ctx = new env.AudioContext({ sampleRate: CAPTURE_SAMPLE_RATE });
		context = ctx;
		state.audioContextState = ctx.state;
		ctx.addEventListener('statechange', () => {
			if (context !== ctx) return;
			state.audioContextState = ctx.state;
			const suspended = ctx.state === 'suspended';
			crumb('recording_audio_context_state_changed', { state: ctx.state }, suspended ? 'warning' : 'info');
			if (suspended && state.isRecording) {
				state.audioSuspensionCount += 1;
				console.warn('AudioContext suspended during recording.');
			}
		});
		await ctx.audioWorklet.addModule(PCM_WORKLET_URL);
		source = ctx.createMediaStreamSource(stream);
		node = env.createWorkletNode(ctx, 'pcm-processor', {
			numberOfInputs: 1,
			numberOfOutputs: 0,
			processorOptions: { sampleRate: ctx.sampleRate }
		});
		node.port.onmessage = (event: MessageEvent) => {
			const data = event.data as { type?: string; level?: number; pcm?: ArrayBuffer };
			if (data?.type === 'level' && typeof data.level === 'number') state.audioLevel = data.level;
			else if (data?.type === 'audio' && data.pcm instanceof ArrayBuffer) {
				noteChunk(data.pcm);
				onChunk?.(data.pcm);
			}
		};
		// Not connected to any output: the worklet only listens.
		source.connect(node);
		if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
		return { id, label };
	}

	async function start(deviceId: string | null = null): Promise<CaptureStartResult> {
		if (state.isRecording)
			return { requestedDeviceId: deviceId, actualDeviceId: state.deviceId, actualDeviceLabel: state.deviceLabel, usedFallback: false };
		stopping = false;
		let usedFallback = false;
		let found: { id: string; label: string };
		try {
			found = await attempt(deviceId);
		} catch (error) {
			await teardown();
			const name = (error as { name?: string } | null)?.name ?? '';
			if (!deviceId || !FALLBACK_ERRORS.includes(name)) throw error;
			usedFallback = true;
			try {
				found = await attempt(null);
			} catch (second) {
				await teardown();
				throw second;
			}
		}
		state.deviceId = found.id;
		state.deviceLabel = found.label;
		gapTimer = setInterval(gapCheck, GAP_CHECK_MS);
		watchVisibility();
		wakeLock = createWakeLockKeeper(env.wakeLock, (status) => {
			state.wakeLockStatus = status;
			if (status === 'unsupported') crumb('recording_browser_wake_lock_unsupported');
			else if (status === 'active') crumb('recording_browser_wake_lock_acquired', { wakeLockStatus: status });
			else if (status === 'denied') crumb('recording_browser_wake_lock_failed', {}, 'warning');
			else if (status === 'lost') crumb('recording_browser_wake_lock_lost', { isRecording: state.isRecording }, 'warning');
		});
		wakeLock.want(true);
		state.isRecording = true;
		crumb('recording_capture_started', {
			requestedDevice: deviceId ? 'selected' : 'default',
			actualDevicePresent: Boolean(found.id),
			usedFallback,
			audioContextSampleRate: context?.sampleRate
		});
		return { requestedDeviceId: deviceId, actualDeviceId: found.id, actualDeviceLabel: found.label, usedFallback };
	}

	async function stop(): Promise<void> {
		if (!state.isRecording && !context && !stream) return;
		stopping = true;
		await teardown();
		state.deviceLabel = '';
		state.deviceId = '';
	}

	return {
		start,
		stop,
		setChunkHandler(handler: ((chunk: ArrayBuffer) => void) | null) {
			onChunk = handler;
		},
		setCaptureLostHandler(handler: ((reason: 'microphone_disconnected') => void) | null) {
			onCaptureLost = handler;
		},
		get isRecording() {
			return state.isRecording;
		},
		get duration() {
			return state.duration;
		},
		get audioLevel() {
			return state.audioLevel;
		},
		get deviceLabel() {
			return state.deviceLabel;
		},
		get deviceId() {
			return state.deviceId;
		},
		get deviceDisconnected() {
			return state.deviceDisconnected;
		},
		get hasReceivedSignal() {
			return state.hasReceivedSignal;
		},
		get signalLost() {
			return state.signalLost;
		},
		get wakeLockStatus() {
			return state.wakeLockStatus;
		},
		get audioContextState() {
			return state.audioContextState;
		},
		get audioSuspensionCount() {
			return state.audioSuspensionCount;
		},
		get sampleDeficitMs() {
			return state.sampleDeficitMs;
		}
	};
}

export type BrowserPcmCapture = ReturnType<typeof createBrowserPcmCapture>;
