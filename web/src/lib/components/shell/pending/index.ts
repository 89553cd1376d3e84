// The pieces the shell mounts whose own work comes later. Each is replaced here, by the real
// component with the same props, when it arrives; the shell's markup does not change.
import type { Component } from 'svelte';
import DrawsNothing from './draws-nothing.svelte';

type NoProps = Record<string, never>;

// Background pieces of the earlier recording path.
export const RecordingCloseGuardV1 = DrawsNothing as unknown as Component<NoProps>;
export const InterruptedRecordingRecovery = DrawsNothing as unknown as Component<NoProps>;
export const CaptureStatusBarV1 = DrawsNothing as unknown as Component<NoProps>;

// Background pieces of the current recording path.
export const AudioV3StartupPurge = DrawsNothing as unknown as Component<NoProps>;
export const AudioV3DeliveryBootstrap = DrawsNothing as unknown as Component<NoProps>;
export const CapturePowerKeeper = DrawsNothing as unknown as Component<NoProps>;
export const AudioV3CloseGuard = DrawsNothing as unknown as Component<NoProps>;
export const AudioV3CaptureLostNotice = DrawsNothing as unknown as Component<NoProps>;
export const CaptureStatusBarV3 = DrawsNothing as unknown as Component<NoProps>;

// Workspace pieces drawn in the frame.
export { default as LegalAcceptanceBanner } from '$lib/workspace/legal/legal-acceptance-banner.svelte';
export { default as NewSessionDialog } from '$lib/workspace/sessions/new-session-dialog.svelte';

/** The earlier recording path's recorder, as far as the shell uses it. */
export interface SessionRecorderV1Events {
	mount(): () => void;
	subscribe(listener: (event: { type: string; source?: string; sessionUuid?: string | null }) => void): () => void;
}

/** No earlier-path recorder yet: nothing to mount, no events. */
export function getSessionRecorderV1(): SessionRecorderV1Events {
	return { mount: () => () => {}, subscribe: () => () => {} };
}

// The account's dictation preferences.
export { dictationPreferences } from '$lib/dictation/preferences.svelte';
