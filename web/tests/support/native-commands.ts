// Fake hosts typed by the native command table (src/lib/desktop/commands.generated.ts): an
// answer for a command the table does not have, a payload key it does not read or a reply of
// another shape fails svelte-check, as it does in the page.
import type { CaptureStatsSnapshot, NativeCommandName, NativeCommands, NativeInvoke } from '$lib/desktop/host';

type Result<K extends NativeCommandName> = NativeCommands[K]['result'];

/** Each command's answer: its reply, or a function of its payload giving it (a throw rejects the call). */
export type NativeAnswers = {
	[K in NativeCommandName]?: Result<K> | ((args: NativeCommands[K]['args']) => Result<K> | Promise<Result<K>>);
};

/** The answer to one call (a promise when the answer is asynchronous); undefined, at once,
 * for a command `answers` does not have, so a caller can fall back to answers of its own. */
export function answerNative(answers: NativeAnswers, cmd: string, args: unknown): unknown {
	if (!Object.hasOwn(answers, cmd)) return undefined;
	// The one untyped step: a call arrives by name.
	const answer: unknown = answers[cmd as NativeCommandName];
	return typeof answer === 'function' ? (answer as (args: unknown) => unknown)(args ?? {}) : answer;
}

/** A call of an application command answered from `answers` (null for a command without one), recorded in `calls`. */
export function nativeInvokeOf(answers: NativeAnswers, calls: { cmd: string; args: unknown }[] = []): NativeInvoke {
	return async (cmd, ...rest) => {
		calls.push({ cmd, args: rest[0] });
		return ((await answerNative(answers, cmd, rest[0])) ?? null) as Result<typeof cmd>;
	};
}

/** The legacy capture's counters, all zero but those given. */
export function captureStats(fields: Partial<CaptureStatsSnapshot> = {}): CaptureStatsSnapshot {
	return {
		source_sample_rate_hz: 0,
		callback_count: 0,
		callback_frames: 0,
		queued_frames: 0,
		processed_buffers: 0,
		processed_frames: 0,
		source_frames_processed: 0,
		canonical_frames: 0,
		canonical_bytes: 0,
		emitted_segments: 0,
		emitted_segment_bytes: 0,
		stored_segments: 0,
		stored_segment_bytes: 0,
		segment_storage_error_count: 0,
		dropped_callbacks: 0,
		dropped_frames: 0,
		oversized_callbacks: 0,
		queue_full_count: 0,
		stream_error_count: 0,
		worker_exit_count: 0,
		last_error: null,
		...fields
	};
}
