// The pieces the shell mounts around every signed-in page, gathered in one place so the
// shell's markup names them without knowing where each one lives.

// Each recording path's background pieces (one component per path) and its status bar.
export { default as LegacyRecordingBackground } from '../recording-legacy/background.svelte';
export { default as CaptureStatusBarV1 } from '../recording-legacy/recording-status-bar.svelte';
export { default as V3RecordingBackground } from '../recording-v3/background.svelte';
export { default as CaptureStatusBarV3 } from '../recording-v3/capture-status-bar.svelte';

// Workspace pieces drawn in the frame.
export { default as LegalAcceptanceBanner } from '$lib/workspace/legal/legal-acceptance-banner.svelte';
export { default as NewSessionDialog } from '$lib/workspace/sessions/new-session-dialog.svelte';

// The account's dictation preferences.
export { dictationPreferences } from '$lib/dictation/preferences.svelte';
