// The current recording path's recorder, as the pages and the shell use it.
//
//   const recorder = getAudioV3SessionRecorder();   // one per page load
//   recorder.status          "idle" | "starting" | "recording" | "stopping" | "cancelling"
//                            | "capture-lost" | "error"
//   recorder.level           RMS 0…1            recorder.errorName     string | null
//   recorder.signalLost      boolean            recorder.audioHealthIssues  { code, confidence }[]
//   recorder.storageFailing  boolean            recorder.hasActiveCapture   boolean
//   recorder.serviceUnreachable  boolean (desktop: the capture's audio waits on this computer)
//   recorder.lostAudio       { recordingUuid, seconds } | null (desktop: audio the machine lost)
//   recorder.lostAudioOf(uuid)  seconds | null: what any recording of this page lost
//   recorder.sessionUuid / recordingUuid         string | null
//   recorder.captureStartedAtMonotonicMs         number | null (clock: monotonicNow())
//   recorder.mic             MicrophoneSelection of the capture layer
//   await recorder.start(sessionUuid) → boolean (never throws; reason in errorName)
//   await recorder.stop() / await recorder.cancel()   (always resolve)
//
// Error names a start may end with: AUDIO_V3_START_ERRORS (ConnectionUnavailable,
// RecordingAlreadyActive, DeclareError) and AUDIO_V3_RECORDER_ERRORS (the recorder's own),
// plus the capture layer's (PreferredMicrophoneUnavailable, NotAllowedError, …).
// hasAudioHealthIssue(issues, 'sustained_low_activity') answers the health question.
// Desktop: reading recorder.level in an effect (a meter) makes the host tell it finely; read
// elsewhere it is exact as to the audio-health floor only.
// backgroundDelivery.inFlightCount: browser recordings still being delivered after a stop.
export * from './types';
export { getAudioV3SessionRecorder, monotonicNow } from './recorder.svelte';
export { hasAudioHealthIssue } from './health-monitor.svelte';
export { backgroundDelivery } from './browser/delivery.svelte';
