// A scripted service and a scripted native host for the recorder's tests.
import type { RecordingService, ServiceOutcome } from '$lib/recording/v3/service';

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

export const nativeStatus = (
	over: Partial<{
		active: boolean;
		level: number;
		capture_lost: boolean;
		server_invalidated: boolean;
		storage_failing: boolean;
		lost_seconds: number;
	}> = {}
) => ({
	active: true,
	level: 0.2,
	capture_lost: false,
	server_invalidated: false,
	storage_failing: false,
	...over
});

/** The native commands the desktop recorder uses, with healthy answers. */
export function nativeAnswers(overrides: Record<string, (args: any) => unknown> = {}) {
	const base: Record<string, (args: any) => unknown> = {
		audio_v3_microphone_permission_status: () => ({
			supported: true,
			platform: 'linux',
			status: 'granted',
			granted: true,
			can_prompt: false
		}),
		audio_v3_microphone_permission_request: () => ({
			supported: true,
			platform: 'linux',
			status: 'granted',
			granted: true,
			can_prompt: false
		}),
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
		audio_v3_recorder_stop: () => '/data/recording-audio/v3/r',
		audio_v3_recorder_cancel: () => '/data/recording-audio/v3/r',
		audio_v3_recording_set_delivery_context: () => null,
		audio_v3_recorder_discard_recording: () => null,
		audio_v3_delivery_configure: () => ({ configured: true }),
		audio_v3_delivery_worker_start: () => ({ active: true })
	};
	const all = { ...base, ...overrides };
	return (cmd: string, args: any) => {
		const fn = all[cmd];
		if (!fn) throw `${cmd} is not available in this build`;
		return fn(args);
	};
}
