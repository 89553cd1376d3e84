// The pieces the shell mounts around every signed-in page, gathered in one place so the
// shell's markup names them without knowing where each one lives.

// Background pieces of the earlier recording path.
export { default as RecordingCloseGuardV1 } from '../recording-v1/close-guard.svelte';
export { default as InterruptedRecordingRecovery } from '../recording-v1/recovery-scanner.svelte';
export { default as CaptureStatusBarV1 } from '../recording-v1/recording-status-bar.svelte';

// Background pieces of the current recording path.
export { default as AudioV3StartupPurge } from '../recording-v3/startup-purge.svelte';
export { default as AudioV3DeliveryBootstrap } from '../recording-v3/delivery-bootstrap.svelte';
export { default as CapturePowerKeeper } from '../recording-v3/power-keeper.svelte';
export { default as AudioV3CloseGuard } from '../recording-v3/close-guard.svelte';
export { default as AudioV3CaptureLostNotice } from '../recording-v3/capture-lost-notice.svelte';
export { default as CaptureStatusBarV3 } from '../recording-v3/capture-status-bar.svelte';

// Workspace pieces drawn in the frame.
export { default as LegalAcceptanceBanner } from '$lib/workspace/legal/legal-acceptance-banner.svelte';
export { default as NewSessionDialog } from '$lib/workspace/sessions/new-session-dialog.svelte';

/** The earlier recording path's recorder, as far as the shell uses it. */
export interface SessionRecorderV1Events {
	readonly phase?: string;
	mount(): () => void;
	subscribe(listener: (event: { type: string; source?: string; sessionUuid?: string | null }) => void): () => void;
}

// The earlier recording path's engine: one per page, shared by the shell and the session page.
export { getSessionRecorderV1 } from '$lib/recording/legacy/recorder.svelte';

// The account's dictation preferences.
export { dictationPreferences } from '$lib/dictation/preferences.svelte';
