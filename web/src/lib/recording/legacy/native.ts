// Wrappers of the desktop's native commands for the legacy recording path. Each loads the
// bridge on first use and resolves to the command's result or rejects with its error text.

export interface NativeCaptureStream {
	device_id: string;
	device_name: string;
	is_default_device: boolean;
	channels: number;
	sample_rate_hz: number;
	sample_format: string;
}

export interface NativeCaptureStats {
	source_sample_rate_hz: number;
	callback_count: number;
	canonical_frames: number;
	emitted_segments: number;
	stored_segments: number;
	segment_storage_error_count: number;
	dropped_frames: number;
	stream_error_count: number;
	worker_exit_count: number;
	last_error: string | null;
	[counter: string]: number | string | null;
}

export interface NativeCaptureStatus {
	supported: boolean;
	platform: string;
	active: boolean;
	stream: NativeCaptureStream | null;
	stats: NativeCaptureStats | null;
}

export interface NativeCaptureOptions {
	device_id?: string | null;
	storage?: { session_uuid: string; recording_uuid: string; owner_client_id: string };
}

export interface NativeSyncConfig {
	api_base_url: string;
	session_token: string;
	desktop_version: string;
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
	const { invoke } = await import('$lib/desktop/host');
	return invoke(cmd as import('$lib/desktop/host').NativeCommandName, args as never) as Promise<T>;
}

export const startNativeRecordingCapture = (options: NativeCaptureOptions = {}) =>
	call<NativeCaptureStatus>('recording_native_capture_start', { options });
export const stopNativeRecordingCapture = () => call<NativeCaptureStatus>('recording_native_capture_stop');
/** Seconds of audio the capture lost: dropped callbacks at the source's rate and ten seconds
 * for each segment that could not be stored, rounded up to a tenth. */
export function nativeLostSeconds(stats: NativeCaptureStats | null | undefined): number {
	if (!stats) return 0;
	const dropped = stats.source_sample_rate_hz > 0 ? stats.dropped_frames / stats.source_sample_rate_hz : 0;
	return Math.ceil((dropped + 10 * stats.segment_storage_error_count) * 10) / 10;
}

export const getNativeRecordingCaptureStatus = () => call<NativeCaptureStatus>('recording_native_capture_status');
export const configureNativeRecordingSync = (config: NativeSyncConfig) => call<unknown>('recording_native_sync_configure', { config });
export const clearNativeRecordingSync = () => call<unknown>('recording_native_sync_clear');
export const startNativeRecordingSyncWorker = () => call<unknown>('recording_native_sync_worker_start');
export const stopNativeRecordingSyncWorker = () => call<unknown>('recording_native_sync_worker_stop');
export const flushNativeRecordingSyncOnce = () => call<unknown>('recording_native_sync_worker_flush_once');

/** Counters that mean the capture no longer delivers audio to the store. */
export function isNativeCaptureUnhealthy(status: NativeCaptureStatus | null): boolean {
	const stats = status?.stats;
	if (!stats) return false;
	return (
		(typeof stats.last_error === 'string' && stats.last_error !== '') ||
		stats.stream_error_count > 0 ||
		stats.segment_storage_error_count > 0 ||
		stats.worker_exit_count > 0
	);
}
