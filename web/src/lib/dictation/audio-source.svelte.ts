// Where dictation audio comes from: the native capture over the dictation channel in the
// desktop shell (resampled here), the page's own capture in a browser. Both deliver 16 kHz
// signed 16-bit mono blocks.
import { Channel, invoke } from '$lib/desktop/host';
import { isDesktopShell } from '$lib/env';
import { startBrowserPcmCapture, type BrowserPcmCapture } from '$lib/recording/shared/capture/browser-capture';
import { createCaptureStarter } from '$lib/recording/shared/capture/capture-starter.svelte';
import { createMicrophoneSelection } from '$lib/recording/shared/capture/microphone-selection.svelte';
import { PcmResampler } from '$lib/recording/shared/capture/pcm-resampler';

export const NATIVE_DRAIN_TIMEOUT_MS = 5_000;

export interface PcmHandlers {
	onPcm(samples: Int16Array): void;
	onLevel(level: number): void;
	onEnded?(): void;
	onMuted?(): void;
}

/** A message of the native dictation channel. */
export type NativeDictationMessage =
	| { type: 'pcm'; samples: (number | null)[]; sampleRate: number; level: number | null }
	| { type: 'error'; code: string }
	| { type: 'stopped' };

const namedError = (name: string) => Object.assign(new Error(name), { name });

export async function startNativeDictationCapture(deviceId: string | null, handlers: PcmHandlers): Promise<BrowserPcmCapture> {
	const captureId = crypto.randomUUID();
	let resampler: PcmResampler | null = null;
	let finished = false;
	let stopRequested = false;
	let drained: (() => void) | null = null;
	let drainedAlready = false;
	const drain = () => {
		drainedAlready = true;
		drained?.();
	};

	const channel = new Channel<NativeDictationMessage>((message) => {
		if (finished || !message || typeof message !== 'object') return;
		if (message.type === 'stopped') {
			const rest = resampler?.flush();
			if (rest && rest.length > 0) handlers.onPcm(rest);
			finished = true;
			drain();
			if (!stopRequested) handlers.onEnded?.();
			return;
		}
		if (message.type === 'error') {
			finished = true;
			drain();
			handlers.onEnded?.();
			return;
		}
		const pcm = message as Extract<NativeDictationMessage, { type: 'pcm' }>;
		resampler ??= new PcmResampler(pcm.sampleRate);
		// The native side writes a non-finite sample as null.
		const block = Float32Array.from(pcm.samples ?? [], (v) => (typeof v === 'number' ? v : 0));
		if (typeof pcm.level === 'number') handlers.onLevel(pcm.level);
		const out = resampler.process(block);
		if (out.length > 0) handlers.onPcm(out);
	});

	await invoke('dictation_start', { captureId, deviceId, onPcm: channel });

	let stopping: Promise<void> | null = null;
	return {
		get inputSampleRate() {
			return resampler?.inputRate ?? 0;
		},
		stop: () =>
			(stopping ??= (async () => {
				stopRequested = true;
				try {
					await invoke('dictation_stop', { captureId });
					if (!drainedAlready)
						await new Promise<void>((resolve, reject) => {
							const timer = setTimeout(() => reject(namedError('NativeDrainTimeout')), NATIVE_DRAIN_TIMEOUT_MS);
							drained = () => {
								clearTimeout(timer);
								resolve();
							};
						});
				} finally {
					finished = true;
				}
			})())
	};
}

export interface DictationCapture {
	readonly level: number | null;
	readonly errorName: string | null;
	start(): Promise<boolean>;
	stop(): Promise<void>;
	cancel(): Promise<void>;
}

export interface DictationCaptureEngines {
	native: typeof startNativeDictationCapture;
	browser: typeof startBrowserPcmCapture;
	desktop: boolean;
}

export function createDictationCapture(handlers: PcmHandlers, engines: DictationCaptureEngines = { native: startNativeDictationCapture, browser: startBrowserPcmCapture, desktop: isDesktopShell() }): DictationCapture {
	const state = $state({ level: null as number | null, startError: null as string | null });
	let cancelled = false;
	let running: BrowserPcmCapture | null = null;
	let starting: Promise<boolean> | null = null;
	let stopped: Promise<void> | null = null;

	const forward: PcmHandlers = {
		onPcm: (samples) => {
			if (!cancelled) handlers.onPcm(samples);
		},
		onLevel: (level) => {
			state.level = level;
			handlers.onLevel(level);
		},
		onEnded: () => handlers.onEnded?.(),
		onMuted: () => handlers.onMuted?.()
	};

	const engine = {
		async start(deviceId: string | null): Promise<boolean> {
			running = engines.desktop ? await engines.native(deviceId, forward) : await engines.browser(deviceId, forward, { drainWorklet: true });
			return true;
		},
		async stop() {
			const capture = running;
			running = null;
			await capture?.stop();
		}
	};
	// A fresh selection per dictation, over the stored preference the session recorder uses.
	const starter = createCaptureStarter(engine, createMicrophoneSelection());

	const stopOnce = () =>
		(stopped ??= (async () => {
			await starting?.catch(() => false);
			state.level = null;
			await engine.stop();
		})());

	return {
		get level() {
			return state.level;
		},
		get errorName() {
			return starter.startRefusalReason ?? starter.mic.errorName ?? state.startError;
		},
		start() {
			starting = (async () => {
				try {
					const ok = await starter.start();
					if (ok && cancelled) {
						await engine.stop();
						return false;
					}
					return ok;
				} catch (error) {
					state.startError = error instanceof Error ? error.name || 'CaptureError' : 'CaptureError';
					return false;
				}
			})();
			return starting;
		},
		stop: stopOnce,
		async cancel() {
			cancelled = true;
			starter.cancel();
			await stopOnce();
		}
	};
}
