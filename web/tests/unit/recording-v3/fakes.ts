// A scripted service and a scripted native host for the recorder's tests.
import type {
	ConfigSnapshot,
	DeliveryWorkerSnapshot,
	MicrophonePermissionSnapshot,
	NamespacedCommand,
	V3RecorderStatus
} from '$lib/desktop/host';
import type { RecordingService, ServiceOutcome } from '$lib/recording/v3/service';
import { answerNative, type NativeAnswers } from '../../support/native-commands';

export const answer = <T>(status: number, data?: T, code?: string, message?: string): ServiceOutcome<T> => ({
	ok: status >= 200 && status < 300,
	status,
	data,
	code,
	message,
	networkError: undefined
});
export const offline = (): ServiceOutcome<never> => ({
	ok: false,
	status: 0,
	data: undefined,
	code: undefined,
	message: undefined,
	networkError: new TypeError('Failed to fetch')
});

export type ServiceCall = { op: keyof RecordingService; id: string; body: any };

/** Answers every request with 2xx unless `script[op]` says otherwise; records every call. */
export function scriptedService(
	script: Partial<Record<keyof RecordingService, (id: string, body: any) => ServiceOutcome | Promise<ServiceOutcome>>> = {}
) {
	const calls: ServiceCall[] = [];
	const defaults: Record<keyof RecordingService, (id: string, body: any) => ServiceOutcome> = {
		declare: () => answer(201, {}),
		incident: () => answer(201, {}),
		cancel: () => answer(200, { status: 'cancelled' }),
		stop: () => answer(200, { status: 'stopping' }),
		heartbeat: () => answer(200, { status: 'recording' }),
		uploadUrl: (id, body) =>
			answer(200, {
				upload_url: `https://storage.test/${id}/${body.segment_index}?sig=1`,
				method: 'PUT',
				headers: { 'Content-Type': 'application/octet-stream' }
			}),
		complete: () => answer(200, { confirmed: true })
	};
	const service = Object.fromEntries(
		(Object.keys(defaults) as (keyof RecordingService)[]).map((op) => [
			op,
			async (id: string, body: any) => {
				calls.push({ op, id, body });
				return (script[op] ?? defaults[op])(id, body);
			}
		])
	) as unknown as RecordingService;
	return { service, calls, of: (op: keyof RecordingService) => calls.filter((c) => c.op === op) };
}

export const nativeStatus = (over: Partial<V3RecorderStatus> = {}): V3RecorderStatus => ({
	active: true,
	level: 0.2,
	capture_lost: false,
	server_invalidated: false,
	storage_failing: false,
	service_unreachable: false,
	lost_seconds: 0,
	...over
});

const GRANTED: MicrophonePermissionSnapshot = { supported: true, platform: 'linux', status: 'granted', granted: true, can_prompt: false };
const CONFIGURED: ConfigSnapshot = {
	configured: true,
	api_base_url: 'https://api.example.test',
	desktop_version: '1.0.0',
	session_token_present: true,
	configured_at_epoch_ms: 1
};
const WORKER_RUNNING: DeliveryWorkerSnapshot = {
	active: true,
	stop_requested: false,
	last_started_epoch_ms: 1,
	last_stopped_epoch_ms: null,
	last_run_epoch_ms: null,
	next_retry_epoch_ms: null,
	last_error: null,
	last_result: null
};

/** Answers of the host's own commands (`plugin:<namespace>|<command>`), untyped there too. */
type PluginAnswers = { [cmd: NamespacedCommand]: (args: any) => unknown };

/** The native commands the desktop recorder uses, with healthy answers (typed by the native command table). */
export function nativeAnswers(overrides: NativeAnswers & PluginAnswers = {}) {
	const base: NativeAnswers = {
		audio_v3_microphone_permission_status: () => GRANTED,
		audio_v3_microphone_permission_request: () => GRANTED,
		audio_v3_audio_input_devices: () => ({
			supported: true,
			platform: 'linux',
			devices: [
				{
					id: 'pulse:mic',
					name: 'Test microphone',
					is_default: true,
					default_config: null,
					default_config_error: null,
					supported_configs: []
				}
			],
			skipped_device_errors: []
		}),
		audio_v3_recorder_start: () => nativeStatus(),
		audio_v3_recorder_level: () => nativeStatus(),
		audio_v3_recorder_show_level: () => null,
		audio_v3_recorder_stop: () => '/data/recording-audio/v3/r',
		audio_v3_recorder_cancel: () => '/data/recording-audio/v3/r',
		audio_v3_recording_set_delivery_context: () => null,
		audio_v3_recorder_discard_recording: () => null,
		audio_v3_delivery_configure: () => CONFIGURED,
		audio_v3_delivery_worker_start: () => WORKER_RUNNING
	};
	const all: NativeAnswers & PluginAnswers = { ...base, ...overrides };
	return (cmd: string, args: any) => {
		if (!Object.hasOwn(all, cmd)) throw `${cmd} is not available in this build`;
		return answerNative(all, cmd, args);
	};
}
