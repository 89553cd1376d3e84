import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DictationController, type DictationCollaborators, type DictationPresentation } from '$lib/dictation/controller.svelte';
import type { DictationCapture, PcmHandlers } from '$lib/dictation/audio-source.svelte';
import type { DictationAuthorization, DictationMode, DictationSocketMessage } from '$lib/dictation/protocol';
import { claimAudioCapture, currentAudioCaptureOwner } from '$lib/recording/shared/capture/claim.svelte';

const SESSION = '6f1c1a52-3c1e-4d7b-9a4f-0b1f2e3d4c5b';
const live: { destroy(): void }[] = [];

// The four collaborators as plain fakes the test drives, and a presentation that records.
function harness(
	options: {
		authorization?: Partial<DictationAuthorization>;
		captureStarts?: boolean | (() => Promise<boolean>);
		drain?: () => Promise<void>;
	} = {}
) {
	let clock = 1_000;
	const log: string[] = [];
	let onMessage!: (m: DictationSocketMessage) => void;
	let onFailure!: (code: string) => void;
	let handlers!: PcmHandlers;
	let openTransport!: () => void;
	const sent: number[] = [];
	const presentation: DictationPresentation & { calls: unknown[][] } = {
		calls: [],
		interim: (t) => void presentation.calls.push(['interim', t]),
		final: (k, t) => void presentation.calls.push(['final', k, t]),
		result: (t) => void presentation.calls.push(['result', t]),
		clear: () => void presentation.calls.push(['clear']),
		destroy: () => void presentation.calls.push(['destroy'])
	};
	const capture: DictationCapture = {
		level: null,
		errorName: null,
		start: vi.fn(async () => {
			const s = options.captureStarts ?? true;
			return typeof s === 'function' ? s() : s;
		}),
		stop: vi.fn(async () => {
			log.push('capture.stop');
			await options.drain?.();
			handlers.onPcm(new Int16Array(10)); // the drained tail
			log.push('capture.drained');
		}),
		cancel: vi.fn(async () => void log.push('capture.cancel'))
	};
	const deps: DictationCollaborators = {
		authorizeDictation: vi.fn(async (_uuid: string, mode: DictationMode) => ({
			dictation_id: 'd1',
			mode,
			ws_path: '/ws/d1/',
			token: 't',
			max_duration_seconds: 300,
			...options.authorization
		})),
		abandonDictation: vi.fn(async () => void log.push('abandon')),
		createDictationCapture: (h) => {
			handlers = h;
			return capture;
		},
		createDictationTransport: (_a, m, f) => {
			onMessage = m;
			onFailure = f;
			return {
				open: () => new Promise<void>((r) => (openTransport = r)),
				send: (samples) => {
					sent.push(samples.length);
					log.push('send');
				},
				stop: () => void log.push('transport.stop'),
				close: (cancel) => void log.push(`transport.close:${cancel}`)
			};
		}
	};
	const controller = new DictationController(
		SESSION,
		() => presentation,
		deps,
		() => clock
	);
	live.push(controller);
	const serve = (m: Record<string, unknown>) => onMessage({ dictation_id: 'd1', ...m } as DictationSocketMessage);
	return {
		controller,
		presentation,
		capture,
		deps,
		log,
		sent,
		serve,
		fail: (code: string) => onFailure(code),
		pcm: (n = 160) => handlers.onPcm(new Int16Array(n)),
		openTransport: () => openTransport(),
		advance: async (ms: number) => {
			for (let done = 0; done < ms; done += 50) {
				clock += 50;
				await vi.advanceTimersByTimeAsync(50);
			}
		},
		/** Start and reach recording. */
		async record(mode: DictationMode = 'deferred_raw') {
			const started = controller.start(mode);
			await vi.advanceTimersByTimeAsync(0);
			openTransport();
			await started;
			expect(controller.status).toBe('recording');
		}
	};
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
	// Every controller gives its microphone claim back before the next test.
	for (const c of live.splice(0)) c.destroy();
	await vi.runOnlyPendingTimersAsync();
	vi.useRealTimers();
	vi.restoreAllMocks();
});
const quiet = () => {
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	vi.spyOn(console, 'info').mockImplementation(() => {});
};

describe('dictation controller', () => {
	beforeEach(quiet);

	it('deferred raw: segments are collected and inserted joined by spaces on completion', async () => {
		const h = harness();
		await h.record('deferred_raw');
		expect(currentAudioCaptureOwner.value).toBe('dictation');
		h.pcm();
		h.serve({ type: 'segment', text: 'First part.', sequence: 1 });
		h.serve({ type: 'segment', text: 'Second.', sequence: 2 });
		await h.controller.stop();
		expect(h.controller.status).toBe('finalizing');
		h.serve({ type: 'finalizing' });
		h.serve({ type: 'completed', text: 'ignored in this mode' });
		expect(h.controller.status).toBe('idle');
		expect(h.presentation.calls.filter((c) => c[0] === 'result')).toEqual([['result', 'First part. Second.']]);
		expect(h.controller.emptyResult).toBe(false);
		// Completed: torn down without abandoning.
		expect(h.log).not.toContain('abandon');
		expect(h.log).toContain('transport.close:false');
		await vi.advanceTimersByTimeAsync(0);
		expect(currentAudioCaptureOwner.value).toBeNull();
	});

	it('stop drains the capture before the stop message', async () => {
		const h = harness();
		await h.record();
		await h.controller.stop();
		expect(h.log.slice(-4)).toEqual(['capture.stop', 'send', 'capture.drained', 'transport.stop']);
	});

	it('the service finalizing by itself stops the capture, sends the rest, then the stop', async () => {
		const h = harness();
		await h.record();
		h.serve({ type: 'finalizing' });
		await vi.advanceTimersByTimeAsync(0);
		expect(h.controller.status).toBe('finalizing');
		expect(h.log.slice(-3)).toEqual(['send', 'capture.drained', 'transport.stop']);
	});

	it.each([
		{ name: 'segments 1, 2, 2, 3 (a repeat is ignored)', sequences: [1, 2, 2, 3], error: null, finals: 3 },
		{ name: 'segments 1, 3 (a gap)', sequences: [1, 3], error: 'invalid_result', finals: 1 },
		{ name: 'a segment numbered 0 (ignored)', sequences: [0, 1], error: null, finals: 1 }
	])('$name', async ({ sequences, error, finals }) => {
		const h = harness();
		await h.record('live_raw');
		for (const sequence of sequences) h.serve({ type: 'segment', text: `s${sequence}`, sequence });
		expect(h.controller.errorCode).toBe(error);
		expect(h.presentation.calls.filter((c) => c[0] === 'final')).toHaveLength(finals);
		if (error) expect(h.deps.abandonDictation).toHaveBeenCalledWith(SESSION, 'd1');
	});

	it.each([
		{ name: '"formatting" in live raw', mode: 'live_raw' as const, messages: [{ type: 'formatting' }] },
		{
			name: '"completed" without text in deferred formatted',
			mode: 'deferred_formatted' as const,
			messages: [{ type: 'finalizing' }, { type: 'completed' }]
		}
	])('$name is invalid_result', async ({ mode, messages }) => {
		const h = harness();
		await h.record(mode);
		for (const m of messages) {
			h.serve(m);
			await vi.advanceTimersByTimeAsync(0);
		}
		expect(h.controller.status).toBe('error');
		expect(h.controller.errorCode).toBe('invalid_result');
	});

	it('deferred formatted: formatting then the completion text; an empty result is reported', async () => {
		const h = harness();
		await h.record('deferred_formatted');
		await h.controller.stop();
		h.serve({ type: 'formatting' });
		expect(h.controller.status).toBe('formatting');
		h.serve({ type: 'completed', text: '   ' });
		expect(h.controller.status).toBe('idle');
		expect(h.controller.emptyResult).toBe(true);
	});

	it('an authorization answering another mode is invalid_result', async () => {
		const h = harness({ authorization: { mode: 'live_raw' } });
		await h.controller.start('deferred_raw');
		expect(h.controller.errorCode).toBe('invalid_result');
		expect(h.log).toContain('abandon');
	});

	it('a maximum of 600 s is held to 300 s, shown and enforced', async () => {
		const h = harness({ authorization: { max_duration_seconds: 600 } });
		await h.record();
		expect(h.controller.maximumSeconds).toBe(300);
		for (let s = 0; s < 300; s++) {
			h.pcm();
			await h.advance(1000);
		}
		expect(h.controller.elapsedSeconds).toBe(300);
		expect(h.controller.status).toBe('finalizing');
	});

	it('more than 3 s without audio is capture_lost', async () => {
		const h = harness();
		await h.record();
		h.pcm();
		await h.advance(3000);
		expect(h.controller.status).toBe('recording');
		await h.advance(300);
		expect(h.controller.errorCode).toBe('capture_lost');
		expect(h.log).toContain('capture.cancel');
	});

	it.each([
		{ name: 'no result within the answered wait', authorization: { result_timeout_seconds: 5 }, wait: 5_000 },
		{ name: 'no result within 45 s by default', authorization: {}, wait: 45_000 }
	])('$name is result_timeout', async ({ authorization, wait }) => {
		const h = harness({ authorization });
		await h.record();
		await h.controller.stop();
		await h.advance(wait - 100);
		expect(h.controller.status).toBe('finalizing');
		await h.advance(150);
		expect(h.controller.errorCode).toBe('result_timeout');
	});

	it('no recording within 60 s is activation_timeout', async () => {
		const h = harness();
		void h.controller.start('deferred_raw');
		await h.advance(60_000);
		expect(h.controller.errorCode).toBe('activation_timeout');
	});

	it.each([
		['a transport failure', (h: ReturnType<typeof harness>) => h.fail('connection_lost'), 'connection_lost'],
		['a service error', (h: ReturnType<typeof harness>) => h.serve({ type: 'error', code: 'quota_exceeded' }), 'quota_exceeded']
	])('%s fails with its code and abandons', async (_, act, code) => {
		const h = harness();
		await h.record();
		act(h);
		expect(h.controller.errorCode).toBe(code);
		expect(h.log).toContain('transport.close:true');
		expect(h.log).toContain('abandon');
	});

	it('a failed drain is audio_drain_failed', async () => {
		const h = harness({ drain: () => Promise.reject(new Error('NativeDrainTimeout')) });
		await h.record();
		await h.controller.stop();
		expect(h.controller.errorCode).toBe('audio_drain_failed');
	});

	it.each([
		{ name: 'its error name', errorName: 'NotAllowedError', code: 'NotAllowedError' },
		{ name: 'microphone_unavailable without one', errorName: null, code: 'microphone_unavailable' }
	])('a capture that does not start fails with $name', async ({ errorName, code }) => {
		const h = harness({ captureStarts: false });
		(h.capture as { errorName: string | null }).errorName = errorName;
		const started = h.controller.start('deferred_raw');
		await vi.advanceTimersByTimeAsync(0);
		h.openTransport();
		await started;
		expect(h.controller.errorCode).toBe(code);
		expect(h.log).toContain('abandon');
	});

	it('another owner of the microphone refuses the start with CaptureBusy', async () => {
		const release = claimAudioCapture('recording')!;
		const h = harness();
		await h.controller.start('live_raw');
		expect(h.controller.errorCode).toBe('CaptureBusy');
		expect(h.deps.authorizeDictation).not.toHaveBeenCalled();
		release();
	});

	it('callbacks of an older attempt are ignored after a cancel, and a start waits for the clean-up', async () => {
		const h = harness();
		await h.record('live_raw');
		h.controller.cancel();
		expect(h.controller.status).toBe('idle');
		expect(h.controller.canStart).toBe(false); // the capture is still being cancelled
		h.serve({ type: 'segment', text: 'late', sequence: 1 });
		expect(h.presentation.calls.filter((c) => c[0] === 'final')).toEqual([]);
		await vi.advanceTimersByTimeAsync(0);
		expect(h.controller.canStart).toBe(true);
	});

	it('an authorization answered after a cancel is abandoned at once', async () => {
		let answer!: (a: DictationAuthorization) => void;
		const h = harness();
		h.deps.authorizeDictation = vi.fn(() => new Promise<DictationAuthorization>((r) => (answer = r)));
		const controller = new DictationController(SESSION, () => h.presentation, h.deps);
		live.push(controller);
		const started = controller.start('deferred_raw');
		controller.cancel();
		answer({ dictation_id: 'late', mode: 'deferred_raw', ws_path: '/ws/', token: 't', max_duration_seconds: 300 });
		await started;
		expect(h.deps.abandonDictation).toHaveBeenCalledWith(SESSION, 'late');
	});

	it('logs a failure code only when it is 1 to 64 letters and underscores', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		for (const [code, logged] of [
			['capture_lost', 'capture_lost'],
			['token=abc', 'unknown'],
			['x'.repeat(65), 'unknown']
		]) {
			const h = harness();
			await h.record();
			h.fail(code);
			expect(warn).toHaveBeenLastCalledWith('[dictation] operation failed', {
				dictation_id: 'd1',
				phase: 'capture_or_result',
				code: logged
			});
			await vi.advanceTimersByTimeAsync(0); // the claim comes back after the capture's clean-up
		}
	});
});
