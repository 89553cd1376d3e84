// The microphone check: a clip engine (the native one in the desktop shell, the page's own in a
// browser) behind the capture starter, so every start refreshes permission and devices and
// refuses when the remembered microphone is missing.
import { isDesktopShell } from '$lib/env';
import { createCaptureStarter, type CaptureStarter } from '$lib/recording/shared/capture/capture-starter.svelte';
import type { MicrophoneSelection } from '$lib/recording/shared/capture/microphone-selection.svelte';
import type { ClipEngine, ClipStatus } from './clip-engine.svelte';
import { NativeClipEngine } from './native-clip-engine.svelte';
import { BrowserClipEngine } from './browser-clip-engine.svelte';

export interface MicrophoneCheck {
	readonly status: ClipStatus;
	readonly level: number;
	readonly elapsedMs: number;
	readonly errorName: string | null;
	readonly recording: ClipEngine['recording'];
	start(): Promise<boolean>;
	stop(): Promise<void>;
	discard(): Promise<void>;
}

/** One microphone check: the clip engine of this window behind the start checks. */
export class MicrophoneCheckController implements MicrophoneCheck {
	readonly #engine: ClipEngine;
	readonly #starter: CaptureStarter;
	readonly status: ClipStatus;
	readonly level: number;
	readonly elapsedMs: number;
	readonly errorName: string | null;
	readonly recording: ClipEngine['recording'];

	constructor(selection: MicrophoneSelection, engine: ClipEngine = isDesktopShell() ? new NativeClipEngine() : new BrowserClipEngine()) {
		const starter = createCaptureStarter({ start: (id) => engine.start(id), stop: () => engine.discard() }, selection);
		this.#engine = engine;
		this.#starter = starter;
		// The engine's and the starter's fields are reactive state, so these follow them.
		this.status = $derived(starter.starting ? 'starting' : engine.status);
		this.level = $derived(engine.level);
		this.elapsedMs = $derived(engine.elapsedMs);
		this.errorName = $derived(starter.startRefusalReason ?? engine.errorName);
		this.recording = $derived(engine.recording);
	}

	start(): Promise<boolean> {
		return this.#starter.start();
	}

	stop(): Promise<void> {
		this.#starter.cancel();
		return this.#engine.stop();
	}

	discard(): Promise<void> {
		this.#starter.cancel();
		return this.#engine.discard();
	}
}

export const createMicrophoneCheck = (selection: MicrophoneSelection, engine?: ClipEngine): MicrophoneCheck =>
	new MicrophoneCheckController(selection, engine);

/** Whether the check may start now (the page's start rule). */
export function canStartMicrophoneCheck(
	check: Pick<MicrophoneCheck, 'status'>,
	selection: MicrophoneSelection,
	sessionCaptureActive: boolean
): boolean {
	if (sessionCaptureActive) return false;
	if (check.status === 'starting' || check.status === 'stopping') return false;
	if (selection.status === 'loading') return false;
	if (selection.permissionStatus === 'denied' || selection.permissionStatus === 'unsupported') return false;
	if (selection.preferredUnavailable) return false;
	return !(selection.permissionStatus === 'granted' && selection.devices.length === 0);
}
