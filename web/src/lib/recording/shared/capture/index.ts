// What the page needs to capture audio in either shell: the single-owner claim, the
// microphone selection, the starter, the browser capture graph, the resampler, the
// watchdog and the display helpers.
export { claimAudioCapture, currentAudioCaptureOwner, type AudioCaptureOwner } from './claim.svelte';
export * from './microphone-selection.svelte';
export { createCaptureStarter, type CaptureEngine, type CaptureStarter } from './capture-starter.svelte';
export { startBrowserPcmCapture, AUDIO_DRAIN_TIMEOUT_MS, type BrowserPcmCapture, type BrowserPcmHandlers } from './browser-capture';
export { PcmResampler, PCM_OUTPUT_RATE, floatToPcm16 } from './pcm-resampler';
export { pageVisibility, liveClock } from './live-display.svelte';
export { createCaptureLostWatchdog, isCaptureSignalLost, CAPTURE_LOST_AFTER_MS, type CaptureLostWatchdog } from './watchdog.svelte';
export {
	classifyCaptureError,
	formatElapsedClock,
	formatElapsedClockWithHours,
	lostAudioText,
	meterDisplayLevel,
	errorNameOf,
	type CaptureErrorClass
} from './display';
