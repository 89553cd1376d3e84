// Wrappers of the desktop's native commands for the legacy recording path. Each loads the
// bridge on first use and resolves to the command's result or rejects with its error text.

import type {
	CaptureStatsSnapshot,
	NativeCaptureStartOptions,
	NativeCaptureStatusSnapshot,
	NativeInvoke,
	NativeRecordingSyncConfigInput
} from '$lib/desktop/host';

// The replies and payloads as the native command table declares them.
export type {
	CaptureStatsSnapshot as NativeCaptureStats,
	NativeCaptureStartOptions as NativeCaptureOptions,
	NativeCaptureStatusSnapshot as NativeCaptureStatus,
	NativeCaptureStreamSnapshot as NativeCaptureStream,
	NativeRecordingSyncConfigInput as NativeSyncConfig
} from '$lib/desktop/host';

const call: NativeInvoke = async (cmd, ...rest) => (await import('$lib/desktop/host')).invoke(cmd, ...rest);

export const startNativeRecordingCapture = (options: NativeCaptureStartOptions = {}) => call('recording_native_capture_start', { options });
export const stopNativeRecordingCapture = () => call('recording_native_capture_stop');
/** Seconds of audio the capture lost: dropped callbacks at the source's rate and ten seconds
 * for each segment that could not be stored, rounded up to a tenth. */
export function nativeLostSeconds(stats: CaptureStatsSnapshot | null | undefined): number {
	if (!stats) return 0;
	const dropped = stats.source_sample_rate_hz > 0 ? stats.dropped_frames / stats.source_sample_rate_hz : 0;
	return Math.ceil((dropped + 10 * stats.segment_storage_error_count) * 10) / 10;
}

export const getNativeRecordingCaptureStatus = () => call('recording_native_capture_status');
export const configureNativeRecordingSync = (config: NativeRecordingSyncConfigInput) => call('recording_native_sync_configure', { config });
export const clearNativeRecordingSync = () => call('recording_native_sync_clear');
export const startNativeRecordingSyncWorker = () => call('recording_native_sync_worker_start');
export const stopNativeRecordingSyncWorker = () => call('recording_native_sync_worker_stop');
export const flushNativeRecordingSyncOnce = () => call('recording_native_sync_worker_flush_once');

/** Counters that mean the capture no longer delivers audio to the store. */
export function isNativeCaptureUnhealthy(status: NativeCaptureStatusSnapshot | null): boolean {
	const stats = status?.stats;
	if (!stats) return false;
	return (
		(typeof stats.last_error === 'string' && stats.last_error !== '') ||
		stats.stream_error_count > 0 ||
		stats.segment_storage_error_count > 0 ||
		stats.worker_exit_count > 0
	);
}
