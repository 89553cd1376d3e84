// The microphone check: a clip engine (the native one in the desktop shell, the page's own in a
// browser) behind the capture starter, so every start refreshes permission and devices and
// refuses when the remembered microphone is missing.
import { isDesktopShell } from '$lib/env';
import { createCaptureStarter } from '$lib/recording/shared/capture/capture-starter.svelte';
import type { MicrophoneSelection } from '$lib/recording/shared/capture/microphone-selection.svelte';
import type { ClipEngine, ClipStatus } from './clip-engine.svelte';
import { createNativeClipEngine } from './native-clip-engine.svelte';
import { createBrowserClipEngine } from './browser-clip-engine.svelte';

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

export function createMicrophoneCheck(selection: MicrophoneSelection, engine: ClipEngine = isDesktopShell() ? createNativeClipEngine() : createBrowserClipEngine()): MicrophoneCheck {
	const starter = createCaptureStarter({ start: (id) => engine.start(id), stop: () => engine.discard() }, selection);
	return {
		get status() {
			return starter.starting ? 'starting' : engine.status;
		},
		get level() {
			return engine.level;
		},
		get elapsedMs() {
			return engine.elapsedMs;
		},
		get errorName() {
			return starter.startRefusalReason ?? engine.errorName;
		},
		get recording() {
			return engine.recording;
		},
		start: () => starter.start(),
		stop() {
			starter.cancel();
			return engine.stop();
		},
		discard() {
			starter.cancel();
			return engine.discard();
		}
	};
}

/** Whether the check may start now (the page's start rule). */
export function canStartMicrophoneCheck(check: Pick<MicrophoneCheck, 'status'>, selection: MicrophoneSelection, sessionCaptureActive: boolean): boolean {
	if (sessionCaptureActive) return false;
	if (check.status === 'starting' || check.status === 'stopping') return false;
	if (selection.status === 'loading') return false;
	if (selection.permissionStatus === 'denied' || selection.permissionStatus === 'unsupported') return false;
	if (selection.preferredUnavailable) return false;
	return !(selection.permissionStatus === 'granted' && selection.devices.length === 0);
}
