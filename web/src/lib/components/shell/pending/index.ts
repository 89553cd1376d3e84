// The shell's own pieces mounted around every signed-in page, gathered in one place so the
// layout names them without knowing where each one lives. The workspace's pieces in the frame
// (the legal banner, the new-session dialog) the layout imports from the workspace itself,
// which imports the shell's pieces (breadcrumbs, the layout's load) and so must not be
// imported back from here.

// Each recording path's background pieces (one component per path) and its status bar.
export { default as LegacyRecordingBackground } from '../recording-legacy/background.svelte';
export { default as CaptureStatusBarV1 } from '../recording-legacy/recording-status-bar.svelte';
export { default as V3RecordingBackground } from '../recording-v3/background.svelte';
export { default as CaptureStatusBarV3 } from '../recording-v3/capture-status-bar.svelte';
