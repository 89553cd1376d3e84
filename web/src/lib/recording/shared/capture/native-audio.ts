// The native microphone commands: device list, permission and the microphone-check clip
// recorder. Each is a plain wrapper; rejections are the command's error text.
import { invoke } from '$lib/desktop/host';

export interface NativeAudioInputConfig {
	channels: number;
	sample_rate_hz: number;
	sample_format: string;
}

export interface NativeAudioInputDevice {
	id: string;
	name: string;
	is_default: boolean;
	default_config: NativeAudioInputConfig | null;
	default_config_error: string | null;
	supported_configs: unknown[];
}

export interface NativeAudioInputDevicesSnapshot {
	supported: boolean;
	platform: string;
	devices: NativeAudioInputDevice[];
	skipped_device_errors: string[];
}

export type NativePermissionStatus = 'not_determined' | 'restricted' | 'denied' | 'granted' | 'unknown';

export interface NativeMicrophonePermissionSnapshot {
	supported: boolean;
	platform: string;
	status: NativePermissionStatus | string;
	granted: boolean;
	can_prompt: boolean;
}

export interface ClipRecorderStatus {
	active: boolean;
	level: number | null;
}

/** Which command family answers: the current recording path's or the session recorder's. */
export type NativeAudioPath = 'audio_v3' | 'recording';

export function listNativeAudioInputDevices(path: NativeAudioPath = 'audio_v3'): Promise<NativeAudioInputDevicesSnapshot> {
	return invoke(
		path === 'audio_v3' ? 'audio_v3_audio_input_devices' : 'recording_audio_input_devices'
	) as Promise<NativeAudioInputDevicesSnapshot>;
}

export function getNativeMicrophonePermissionStatus(): Promise<NativeMicrophonePermissionSnapshot> {
	return invoke('audio_v3_microphone_permission_status') as Promise<NativeMicrophonePermissionSnapshot>;
}

export function requestNativeMicrophonePermission(path: NativeAudioPath = 'audio_v3'): Promise<NativeMicrophonePermissionSnapshot> {
	return invoke(
		path === 'audio_v3' ? 'audio_v3_microphone_permission_request' : 'recording_microphone_permission_request'
	) as Promise<NativeMicrophonePermissionSnapshot>;
}

export function startClipRecorder(options: { device_id: string | null }): Promise<ClipRecorderStatus> {
	return invoke('audio_v3_clip_recorder_start', { options }) as Promise<ClipRecorderStatus>;
}

export function getClipRecorderLevel(): Promise<ClipRecorderStatus> {
	return invoke('audio_v3_clip_recorder_level') as Promise<ClipRecorderStatus>;
}

/** The clip as WAV bytes. */
export function stopClipRecorder(): Promise<ArrayBuffer> {
	return invoke('audio_v3_clip_recorder_stop');
}

export async function discardClipRecorder(): Promise<void> {
	await invoke('audio_v3_clip_recorder_discard');
}
