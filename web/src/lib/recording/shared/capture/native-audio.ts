// The native microphone commands: device list, permission and the microphone-check clip
// recorder. Each is a plain wrapper; rejections are the command's error text.
import {
	invoke,
	type AudioInputDevicesSnapshot,
	type MicrophonePermissionSnapshot,
	type V3ClipRecorderStartOptions,
	type V3ClipRecorderStatus
} from '$lib/desktop/host';

// The replies as the native command table declares them.
export type {
	AudioInputConfigSnapshot as NativeAudioInputConfig,
	AudioInputDeviceSnapshot as NativeAudioInputDevice,
	AudioInputDevicesSnapshot as NativeAudioInputDevicesSnapshot,
	MicrophonePermissionSnapshot as NativeMicrophonePermissionSnapshot,
	V3ClipRecorderStatus as ClipRecorderStatus
} from '$lib/desktop/host';

/** What `status` holds in a permission snapshot. */
export type NativePermissionStatus = 'not_determined' | 'restricted' | 'denied' | 'granted' | 'unknown';

/** Which command family answers: the current recording path's or the session recorder's. */
export type NativeAudioPath = 'audio_v3' | 'recording';

export function listNativeAudioInputDevices(path: NativeAudioPath = 'audio_v3'): Promise<AudioInputDevicesSnapshot> {
	return invoke(path === 'audio_v3' ? 'audio_v3_audio_input_devices' : 'recording_audio_input_devices');
}

export function getNativeMicrophonePermissionStatus(): Promise<MicrophonePermissionSnapshot> {
	return invoke('audio_v3_microphone_permission_status');
}

export function requestNativeMicrophonePermission(path: NativeAudioPath = 'audio_v3'): Promise<MicrophonePermissionSnapshot> {
	return invoke(path === 'audio_v3' ? 'audio_v3_microphone_permission_request' : 'recording_microphone_permission_request');
}

export function startClipRecorder(options: V3ClipRecorderStartOptions): Promise<V3ClipRecorderStatus> {
	return invoke('audio_v3_clip_recorder_start', { options });
}

export function getClipRecorderLevel(): Promise<V3ClipRecorderStatus> {
	return invoke('audio_v3_clip_recorder_level');
}

/** The clip as WAV bytes. */
export function stopClipRecorder(): Promise<ArrayBuffer> {
	return invoke('audio_v3_clip_recorder_stop');
}

export async function discardClipRecorder(): Promise<void> {
	await invoke('audio_v3_clip_recorder_discard');
}
