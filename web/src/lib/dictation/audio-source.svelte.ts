// Where dictation audio comes from: the native capture over the dictation channel in the
// desktop shell (resampled here), the page's own capture in a browser. Both deliver 16 kHz
// signed 16-bit mono blocks.
import { Channel, invoke, type DictationMessage } from '$lib/desktop/host';
import { isDesktopShell } from '$lib/env';
import { startBrowserPcmCapture, type BrowserPcmCapture } from '$lib/recording/shared/capture/browser-capture';
import { createCaptureStarter, type CaptureStarter } from '$lib/recording/shared/capture/capture-starter.svelte';
import { createMicrophoneSelection } from '$lib/recording/shared/capture/microphone-selection.svelte';
import { PcmResampler } from '$lib/recording/shared/capture/pcm-resampler';

export const NATIVE_DRAIN_TIMEOUT_MS = 5_000;

export interface PcmHandlers {
	onPcm(samples: Int16Array): void;
	onLevel(level: number): void;
	onEnded?(): void;
	onMuted?(): void;
}

/** A message of the native dictation channel: "pcm" with its samples, rate and level, "error" with its code, "stopped" last. */
export type NativeDictationMessage = DictationMessage;

const namedError = (name: string) => Object.assign(new Error(name), { name });

/** One native capture: its id, the channel it arrives on, and the 16 kHz blocks it hands on. */
class NativeDictationCapture implements BrowserPcmCapture {
	readonly captureId = crypto.randomUUID();
	readonly channel: Channel<NativeDictationMessage>;
	readonly #handlers: PcmHandlers;
	#resampler: PcmResampler | null = null;
	#finished = false;
	#stopRequested = false;
	#drained: (() => void) | null = null;
	#drainedAlready = false;
	#stopping: Promise<void> | null = null;

	constructor(handlers: PcmHandlers) {
		this.#handlers = handlers;
		this.channel = new Channel<NativeDictationMessage>((message) => this.#receive(message));
	}

	get inputSampleRate(): number {
		return this.#resampler?.inputRate ?? 0;
	}

	stop(): Promise<void> {
		return (this.#stopping ??= this.#stopAndDrain());
	}

	async #stopAndDrain(): Promise<void> {
		this.#stopRequested = true;
		try {
			await invoke('dictation_stop', { captureId: this.captureId });
			if (!this.#drainedAlready)
				await new Promise<void>((resolve, reject) => {
					const timer = setTimeout(() => reject(namedError('NativeDrainTimeout')), NATIVE_DRAIN_TIMEOUT_MS);
					this.#drained = () => {
						clearTimeout(timer);
						resolve();
					};
				});
		} finally {
			this.#finished = true;
		}
	}

	#drain(): void {
		this.#drainedAlready = true;
		this.#drained?.();
	}

	#receive(message: NativeDictationMessage): void {
		const handlers = this.#handlers;
		if (this.#finished || !message || typeof message !== 'object') return;
		if (message.type === 'stopped') {
			const rest = this.#resampler?.flush();
			if (rest && rest.length > 0) handlers.onPcm(rest);
			this.#finished = true;
			this.#drain();
			if (!this.#stopRequested) handlers.onEnded?.();
			return;
		}
		if (message.type === 'error') {
			this.#finished = true;
			this.#drain();
			handlers.onEnded?.();
			return;
		}
		const pcm = message;
		if (pcm.sampleRate === undefined) return;
		this.#resampler ??= new PcmResampler(pcm.sampleRate);
		// The native side writes a non-finite sample as null.
		const block = Float32Array.from(pcm.samples ?? [], (v) => (typeof v === 'number' ? v : 0));
		if (typeof pcm.level === 'number') handlers.onLevel(pcm.level);
		const out = this.#resampler.process(block);
		if (out.length > 0) handlers.onPcm(out);
	}
}

export async function startNativeDictationCapture(deviceId: string | null, handlers: PcmHandlers): Promise<BrowserPcmCapture> {
	const capture = new NativeDictationCapture(handlers);
	await invoke('dictation_start', { captureId: capture.captureId, deviceId, onPcm: capture.channel });
	return capture;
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

const defaultEngines = (): DictationCaptureEngines => ({
	native: startNativeDictationCapture,
	browser: startBrowserPcmCapture,
	desktop: isDesktopShell()
});

/** One dictation's capture: the engine of this window (native or in-page) behind the start checks. */
export class DictationAudioCapture implements DictationCapture {
	/** The last level reported, null when not capturing. */
	level = $state<number | null>(null);
	#startError = $state<string | null>(null);
	readonly #engines: DictationCaptureEngines;
	readonly #forward: PcmHandlers;
	// A fresh selection per dictation, over the stored preference the session recorder uses.
	readonly #starter: CaptureStarter = createCaptureStarter(
		{ start: (deviceId) => this.#startEngine(deviceId), stop: () => this.#stopEngine() },
		createMicrophoneSelection()
	);
	#cancelled = false;
	#running: BrowserPcmCapture | null = null;
	#starting: Promise<boolean> | null = null;
	#stopped: Promise<void> | null = null;

	errorName = $derived(this.#starter.startRefusalReason ?? this.#starter.mic.errorName ?? this.#startError);

	constructor(handlers: PcmHandlers, engines: DictationCaptureEngines = defaultEngines()) {
		this.#engines = engines;
		this.#forward = {
			onPcm: (samples) => {
				if (!this.#cancelled) handlers.onPcm(samples);
			},
			onLevel: (level) => {
				this.level = level;
				handlers.onLevel(level);
			},
			onEnded: () => handlers.onEnded?.(),
			onMuted: () => handlers.onMuted?.()
		};
	}

	start(): Promise<boolean> {
		this.#starting = (async () => {
			try {
				const ok = await this.#starter.start();
				if (ok && this.#cancelled) {
					await this.#stopEngine();
					return false;
				}
				return ok;
			} catch (error) {
				this.#startError = error instanceof Error ? error.name || 'CaptureError' : 'CaptureError';
				return false;
			}
		})();
		return this.#starting;
	}

	stop(): Promise<void> {
		return (this.#stopped ??= (async () => {
			await this.#starting?.catch(() => false);
			this.level = null;
			await this.#stopEngine();
		})());
	}

	async cancel(): Promise<void> {
		this.#cancelled = true;
		this.#starter.cancel();
		await this.stop();
	}

	async #startEngine(deviceId: string | null): Promise<boolean> {
		const engines = this.#engines;
		this.#running = engines.desktop
			? await engines.native(deviceId, this.#forward)
			: await engines.browser(deviceId, this.#forward, { drainWorklet: true });
		return true;
	}

	async #stopEngine(): Promise<void> {
		const capture = this.#running;
		this.#running = null;
		await capture?.stop();
	}
}

export const createDictationCapture = (handlers: PcmHandlers, engines?: DictationCaptureEngines): DictationCapture =>
	new DictationAudioCapture(handlers, engines);
