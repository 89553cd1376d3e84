// The page's own capture graph: microphone → worklet (mono, level) → resampler → 16 kHz
// signed 16-bit blocks. Processing (echo cancellation, noise suppression, gain) is off, so the
// service hears the microphone as it is.
import { PcmResampler } from './pcm-resampler';

export const AUDIO_DRAIN_TIMEOUT_MS = 2_000;
export const CAPTURE_WORKLET_URL = '/worklets/audio-v3-capture.js';

export interface BrowserPcmHandlers {
	onPcm(samples: Int16Array): void;
	onLevel(level: number): void;
	onEnded?(): void;
	onMuted?(): void;
	onUnmuted?(): void;
}

export interface BrowserPcmCapture {
	inputSampleRate: number;
	stop(): Promise<void>;
}

export interface BrowserCaptureEnvironment {
	getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
	createAudioContext(): AudioContext;
	createWorkletNode(context: AudioContext, name: string): AudioWorkletNode;
	document?: Document;
}

const defaultEnvironment = (): BrowserCaptureEnvironment => ({
	getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
	createAudioContext: () => new AudioContext(),
	createWorkletNode: (context, name) => new AudioWorkletNode(context, name),
	document: typeof document === 'undefined' ? undefined : document
});

export async function startBrowserPcmCapture(
	deviceId: string | null,
	handlers: BrowserPcmHandlers,
	options: { drainWorklet: boolean },
	env: BrowserCaptureEnvironment = defaultEnvironment()
): Promise<BrowserPcmCapture> {
	const audio: MediaTrackConstraints = {
		channelCount: { ideal: 1 },
		echoCancellation: false,
		noiseSuppression: false,
		autoGainControl: false
	};
	if (deviceId) audio.deviceId = { exact: deviceId };
	const stream = await env.getUserMedia({ audio });
	const tracks = stream.getAudioTracks();
	let context: AudioContext | null = null;
	let keepRunning: (() => void) | null = null;
	try {
		for (const track of tracks) {
			track.addEventListener('ended', () => handlers.onEnded?.());
			track.addEventListener('mute', () => handlers.onMuted?.());
			track.addEventListener('unmute', () => handlers.onUnmuted?.());
		}
		const ctx = env.createAudioContext();
		context = ctx;
		const resume = () => {
			if (ctx.state === 'suspended') ctx.resume().catch((error) => console.warn('[audio-v3] AudioContext resume failed:', error));
		};
		const onVisibility = () => {
			if (env.document?.visibilityState === 'visible') resume();
		};
		ctx.addEventListener('statechange', resume);
		env.document?.addEventListener('visibilitychange', onVisibility);
		keepRunning = () => {
			ctx.removeEventListener('statechange', resume);
			env.document?.removeEventListener('visibilitychange', onVisibility);
		};
		await ctx.resume();
		await ctx.audioWorklet.addModule(CAPTURE_WORKLET_URL);
		const node = env.createWorkletNode(ctx, 'audio-v3-capture');
		const resampler = new PcmResampler(ctx.sampleRate);
		const source = ctx.createMediaStreamSource(stream);
		source.connect(node);

		let drained: (() => void) | null = null;
		node.port.onmessage = (event: MessageEvent) => {
			const data = event.data as { type?: string; level?: number; samples?: ArrayBuffer };
			if (data?.type === 'level' && typeof data.level === 'number') handlers.onLevel(data.level);
			else if (data?.type === 'audio' && data.samples) {
				const out = resampler.process(new Float32Array(data.samples));
				if (out.length > 0) handlers.onPcm(out);
			} else if (data?.type === 'stopped') drained?.();
		};

		let stopping: Promise<void> | null = null;
		const stop = () =>
			(stopping ??= (async () => {
				keepRunning?.();
				for (const track of tracks) track.stop();
				try {
					if (options.drainWorklet) {
						await new Promise<void>((resolve, reject) => {
							const timer = setTimeout(
								() => reject(Object.assign(new Error('AudioDrainTimeout'), { name: 'AudioDrainTimeout' })),
								AUDIO_DRAIN_TIMEOUT_MS
							);
							drained = () => {
								clearTimeout(timer);
								resolve();
							};
							node.port.postMessage({ type: 'stop' });
						});
					}
					const rest = resampler.flush();
					if (rest.length > 0) handlers.onPcm(rest);
				} finally {
					node.port.onmessage = null;
					try {
						source.disconnect();
						node.disconnect();
					} catch {
						// Already disconnected.
					}
					await ctx.close().catch(() => {});
				}
			})());
		return { inputSampleRate: ctx.sampleRate, stop };
	} catch (error) {
		keepRunning?.();
		for (const track of tracks) track.stop();
		await context?.close().catch(() => {});
		throw error;
	}
}
