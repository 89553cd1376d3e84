import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	awaitCaptureConvergence,
	captureDurationSeconds,
	captureFlags,
	formatCaptureDuration,
	formatLiveElapsed,
	recordingDiagnosticMessage,
	captureLossSeconds,
	captureTone,
	recordingLabel,
	startErrorMessage,
	withLocalLoss
} from '$lib/workspace/sessions/capture-panel';
import {
	availabilityText,
	generateButtonLabel,
	regenerateDescription,
	reportAvailability,
	requestDeletion,
	requestGeneration
} from '$lib/workspace/sessions/report-generation';
import { currentStepIndex, nextTipIndex, reportSteps, reportTips, tipDwellMs } from '$lib/workspace/sessions/report-tips';
import { SessionV3Controller, type SessionV3Detail } from '$lib/workspace/sessions/session-v3-controller.svelte';
import { nativeStartErrorName } from '$lib/recording/v3/native-engine.svelte';
import { titleSaveNeeded } from '$lib/workspace/sessions/title';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const REPORT = {
	concise_summary: 'a',
	detailed_summary: 'b',
	next_session_topics: 'c',
	concise_summary_is_custom: false,
	detailed_summary_is_custom: false,
	next_session_topics_is_custom: false
};
const detail = (fields: Partial<SessionV3Detail> = {}): SessionV3Detail => ({
	uuid: 's1',
	title: 'Session',
	title_source: 'user',
	created_at: '2026-12-01T10:00:00Z',
	is_demo: false,
	patient: null,
	notes: { content: '' },
	report: null,
	report_status: 'ready',
	can_generate_report: false,
	report_inputs_changed: false,
	report_auto_generation_delay_seconds: 600,
	recordings: [],
	...fields
});
const answer = (status: number, body?: unknown) => ({
	data: status < 300 ? (body as SessionV3Detail) : undefined,
	error: status >= 300 ? body : undefined,
	response: new Response(null, { status: status === 204 ? 204 : status })
});

describe('session controller: returning to the window', () => {
	it('sends nothing within 30 s of the last refresh start (the load counts), refreshes after, joins a running one', async () => {
		let release: (() => void) | null = null;
		const fetchSession = vi.fn(() => new Promise<{ data: SessionV3Detail }>((resolve) => (release = () => resolve({ data: detail() }))));
		const controller = new SessionV3Controller(detail(), { fetchSession });
		await vi.advanceTimersByTimeAsync(29_999);
		await controller.refreshIfStale();
		expect(fetchSession).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		const first = controller.refreshIfStale();
		expect(fetchSession).toHaveBeenCalledTimes(1);
		// Focus again while that refresh runs: the same request is shared.
		const second = controller.refreshIfStale();
		expect(fetchSession).toHaveBeenCalledTimes(1);
		release!();
		await Promise.all([first, second]);
		expect(controller.lastRefreshedAtMs).not.toBeNull();
		await vi.advanceTimersByTimeAsync(10_000);
		await controller.refreshIfStale();
		expect(fetchSession).toHaveBeenCalledTimes(1);
		controller.destroy();
	});

	it('a failed refresh is recorded and given to the error callback; only throwOnError rethrows', async () => {
		const onError = vi.fn();
		const fetchSession = vi.fn(async () => ({ data: null }));
		const controller = new SessionV3Controller(detail(), { fetchSession, onError });
		const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
		await expect(controller.refresh()).resolves.toBeUndefined();
		await expect(controller.refresh({ throwOnError: true })).rejects.toThrow('Session v3 detail refresh failed.');
		expect(onError).toHaveBeenCalledTimes(2);
		expect(controller.lastRefreshError).toBeInstanceOf(Error);
		controller.adopt(detail({ title: 'Back' }));
		expect(controller.lastRefreshError).toBeNull();
		controller.adopt(detail({ uuid: 'other', title: 'Other' }));
		expect(controller.current.title).toBe('Back');
		spy.mockRestore();
		controller.destroy();
	});
});

describe('report availability and generation', () => {
	it.each([
		[
			true,
			'none',
			'auto-generation',
			'Otherwise, a report is generated automatically about 10 min after the last change, if the session stays inactive.'
		],
		[true, 'ready', 'none', null],
		[true, 'failed', 'none', null],
		[
			false,
			'processing',
			'in-progress',
			'A report is already being generated (or waiting for the transcription). The button re-enables if you change the session.'
		],
		[
			false,
			'awaiting_transcription',
			'in-progress',
			'A report is already being generated (or waiting for the transcription). The button re-enables if you change the session.'
		],
		[false, 'none', 'add-content', 'Add notes or a recording to be able to generate a report.'],
		[false, 'ready', 'up-to-date', 'Report up to date: no changes to the notes or recordings since the last generation.'],
		[false, 'failed', 'nothing-usable', 'This session has nothing usable (failed recording, no notes). Add notes or a recording.']
	] as const)('allowed %s, status %s → %s', (allowed, status, availability, text) => {
		const got = reportAvailability({ can_generate_report: allowed, report_status: status });
		expect(got).toBe(availability);
		expect(availabilityText(got, 600)).toBe(text);
	});

	it.each([
		[null, 1],
		[20, 1],
		[89, 1],
		[90, 2],
		[3600, 60]
	])('the automatic delay of %s s reads %i min', (seconds, minutes) => {
		expect(availabilityText('auto-generation', seconds)).toContain(`about ${minutes} min`);
	});

	it('labels the button and words the regeneration warning by the report held', () => {
		expect(generateButtonLabel(detail({ report_status: 'failed' }))).toBe('Retry generation');
		expect(generateButtonLabel(detail({ report: REPORT }))).toBe('Regenerate report');
		expect(generateButtonLabel(detail({ report_status: 'none' }))).toBe('Generate report');
		expect(regenerateDescription(REPORT)).toBe(
			'The current report will be replaced by a new version generated from the available notes and captures.'
		);
		expect(regenerateDescription({ ...REPORT, detailed_summary_is_custom: true })).toBe(
			'All report fields will be replaced, including your manual edits.'
		);
	});

	it('sorts the generate answer: data starts, 409 is "up to date", another failure, a thrown request', async () => {
		const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
		const started = detail({ report_status: 'processing' });
		expect(await requestGeneration(async () => answer(200, started))).toEqual({ kind: 'started', session: started });
		expect(await requestGeneration(async () => answer(409, { code: 'conflict' }))).toEqual({ kind: 'up-to-date' });
		expect(await requestGeneration(async () => answer(500, { code: 'server_error' }))).toEqual({ kind: 'failed' });
		expect(await requestGeneration(async () => answer(200, undefined))).toEqual({ kind: 'failed' });
		expect(await requestGeneration(() => Promise.reject(new TypeError('Failed to fetch')))).toEqual({ kind: 'unreachable' });
		expect(await requestDeletion(async () => answer(204))).toBe('deleted');
		expect(await requestDeletion(async () => answer(409, { code: 'conflict' }))).toBe('conflict');
		expect(await requestDeletion(async () => answer(409, { code: 'other' }))).toBe('failed');
		expect(await requestDeletion(() => Promise.reject(new Error('down')))).toBe('failed');
		spy.mockRestore();
	});

	it.each([
		['title', 'title', false],
		['  title  ', 'title', false],
		['title 2', 'title', true],
		['', 'title', true]
	])('typed %j over %j saves: %s', (typed, current, expected) => {
		expect(titleSaveNeeded(typed, current)).toBe(expected);
	});
});

describe('report progress panel', () => {
	it('cycles its steps every 10 s, with the audio steps only when the session has captures', () => {
		expect(reportSteps(true).map((s) => s.key)).toEqual(['receiving_audio', 'transcribing', 'anonymizing', 'securing', 'generating']);
		expect(reportSteps(false).map((s) => s.key)).toEqual(['anonymizing', 'securing', 'generating']);
		expect([0, 9_999, 10_000, 29_999, 30_000, 55_000].map((ms) => currentStepIndex(ms, 3))).toEqual([0, 0, 1, 2, 0, 2]);
	});

	it('offers the tips that fit the session, always moves to another tip, and keeps each at least 7 s', () => {
		expect(reportTips({ capturePending: false, hasNotes: false, hasRecordings: false })).toHaveLength(9);
		const all = reportTips({ capturePending: false, hasNotes: true, hasRecordings: true });
		expect(all).toHaveLength(11);
		expect(all[2]).toBe('Your personal notes can complement the information from the audio capture.');
		expect(reportTips({ capturePending: true, hasNotes: true, hasRecordings: true })).not.toContain(
			'You can continue using Nuvra while your session report is being prepared.'
		);
		for (const r of [0, 0.5, 0.9999]) for (let i = 0; i < 11; i++) expect(nextTipIndex(i, 11, () => r)).not.toBe(i);
		expect(tipDwellMs('You can review and edit every part of your session report.')).toBe(7_000);
		expect(tipDwellMs(`${'word '.repeat(25)}  `)).toBe(25 * 300 + 1_500);
	});
});

describe('capture panel', () => {
	const HERE = 's1';
	it.each([
		// recorder session, status, capture owner → recordingHere, busyElsewhere, startingHere, errorHere, captureLostHere, canStartHere
		[null, 'idle', null, [false, false, false, false, false, true]],
		[HERE, 'recording', 'recording', [true, false, false, false, false, false]],
		[HERE, 'stopping', 'recording', [true, false, false, false, false, false]],
		[HERE, 'cancelling', 'recording', [true, false, false, false, false, false]],
		[HERE, 'starting', 'recording', [false, false, true, false, false, false]],
		[HERE, 'error', null, [false, false, false, true, false, true]],
		[HERE, 'capture-lost', null, [false, false, false, false, true, true]],
		['other', 'recording', 'recording', [false, true, false, false, false, false]],
		['other', 'starting', 'recording', [false, true, false, false, false, false]],
		['other', 'error', null, [false, false, false, false, false, true]],
		['other', 'capture-lost', null, [false, false, false, false, false, true]],
		// Dictation holds the microphone: no recording runs, still no start.
		[null, 'idle', 'dictation', [false, false, false, false, false, false]]
	] as const)('recorder on %s in %s, microphone owner %s', (session, status, owner, expected) => {
		const f = captureFlags(HERE, { sessionUuid: session, status }, owner);
		expect([f.recordingHere, f.busyElsewhere, f.startingHere, f.errorHere, f.captureLostHere, f.canStartHere]).toEqual(expected);
	});

	it.each([
		['ConnectionUnavailable', 'Connection unavailable. Check your connection before starting a capture.'],
		[
			'RecordingAlreadyActive',
			'A capture is already in progress elsewhere, or did not finish cleanly. Stop the other capture, or wait one to two minutes before trying again.'
		],
		[
			'PreferredMicrophoneUnavailable',
			'Your usual microphone cannot be found. Select a microphone from the list (or the default microphone), then try again.'
		],
		[
			'NotReadableError',
			'The selected microphone is unavailable (disconnected or used by another application). Choose another microphone or release it, then try again.'
		],
		[
			'NotFoundError',
			'The selected microphone is unavailable (disconnected or used by another application). Choose another microphone or release it, then try again.'
		],
		['NotAllowedError', 'Could not start the capture. Check your microphone, then try again.'],
		[null, 'Could not start the capture. Check your microphone, then try again.']
	])('start error %s', (name, text) => {
		expect(startErrorMessage(name)).toBe(text);
	});

	// What the native recorder's start answers, as the page then says it.
	const STORAGE = /this computer’s storage cannot hold the recording/;
	const MICROPHONE = /Check your microphone/;
	it.each([
		['Failed to read recording dir: Permission denied (os error 13)', STORAGE],
		['Failed to read recording dir: the folder is a symbolic link', STORAGE],
		['Failed to create directory: No space left on device (os error 28)', STORAGE],
		['Failed to create directory: Read-only file system (os error 30)', STORAGE],
		['Failed to restrict directory permissions: Operation not permitted (os error 1)', STORAGE],
		['Failed to write file: No space left on device (os error 28)', STORAGE],
		['Failed to rename file: Read-only file system (os error 30)', STORAGE],
		['Failed to resolve app data dir: HOME is not set', STORAGE],
		['Input device reports zero channels.', MICROPHONE],
		['No input device available.', MICROPHONE],
		[{ name: 'NotFoundError' }, /selected microphone|microphone/i]
	])('native start failure %j reads %s', (native, text) => {
		expect(startErrorMessage(nativeStartErrorName(native))).toMatch(text);
	});

	it.each([
		['recording', null, 'Capture in progress'],
		['stopping', null, 'Preparing capture'],
		['finalizing', null, 'Preparing capture'],
		['finalized', 'partial', 'Partial capture ready'],
		['finalized', 'complete', 'Capture ready'],
		['interrupted', null, 'Capture interrupted'],
		['failed', null, 'Capture unusable'],
		['cancelled', null, 'Capture cancelled'],
		['archived', null, 'Unknown status (archived)']
	])('capture %s (%s) reads %s', (status, audio_completeness, label) => {
		expect(recordingLabel({ status, audio_completeness })).toBe(label);
	});

	// What this page saw a capture lose stays on its row for good, and a finalized capture
	// beside a loss never reads as a plain, green "Capture ready".
	it.each([
		['recording', null, 15.1, 'Capture in progress', 'primary', true],
		['stopping', null, 15.1, 'Preparing capture', 'primary', true],
		['finalized', 'complete', 15.1, 'Partial capture ready', 'warning', true],
		['finalized', 'partial', 15.1, 'Partial capture ready', 'warning', true],
		['finalized', 'complete', null, 'Capture ready', 'success', false],
		['cancelled', null, 2, 'Capture cancelled', 'muted', true]
	])('capture %s (%s) having lost %s s reads %s (%s), loss shown: %s', (status, audio_completeness, lost, label, tone, shown) => {
		const capture = { status, audio_completeness };
		expect(recordingLabel(withLocalLoss(capture, lost))).toBe(label);
		expect(captureTone(withLocalLoss(capture, lost))).toBe(tone);
		expect(captureLossSeconds(capture, lost)).toBe(shown ? lost : null);
	});

	// A capture this page did not record (another page's, an earlier start of the app): the
	// service's partial audio against the capture's span.
	const SPAN = { started_at: '2026-12-01T10:00:00.000Z', capture_closed_at: '2026-12-01T10:01:45.000Z' };
	it.each([
		[
			'partial, 90.2 s of a 105 s span',
			{ ...SPAN, status: 'finalized', audio_completeness: 'partial', available_audio_duration_ms: 90_200 },
			14
		],
		[
			'partial, the end time when not closed',
			{
				started_at: SPAN.started_at,
				ended_at: '2026-12-01T10:00:30Z',
				status: 'finalized',
				audio_completeness: 'partial',
				available_audio_duration_ms: 20_000
			},
			10
		],
		[
			'partial, short of the span by less than a second',
			{ ...SPAN, status: 'finalized', audio_completeness: 'partial', available_audio_duration_ms: 104_500 },
			null
		],
		['complete', { ...SPAN, status: 'finalized', audio_completeness: 'complete', available_audio_duration_ms: 90_000 }, null],
		[
			'partial without its audio length',
			{ ...SPAN, status: 'finalized', audio_completeness: 'partial', available_audio_duration_ms: null },
			null
		],
		['still preparing', { ...SPAN, status: 'finalizing', audio_completeness: null, available_audio_duration_ms: 90_000 }, null]
	])('a capture %s lost %s s', (_name, capture, seconds) => {
		expect(captureLossSeconds(capture as never, null)).toBe(seconds);
	});

	it.each([
		[
			'59.6 s without a duration, timestamps 59 s apart',
			{ available_audio_duration_ms: null, started_at: '2026-12-01T10:00:00.000Z', capture_closed_at: '2026-12-01T10:00:59.000Z' },
			'59 s'
		],
		['0.4 s', { available_audio_duration_ms: 400 }, null],
		[
			'the service duration wins',
			{ available_audio_duration_ms: 61_000, started_at: '2026-12-01T10:00:00Z', capture_closed_at: '2026-12-01T11:00:00Z' },
			'1 min 1 s'
		],
		['the end time when not closed', { started_at: '2026-12-01T10:00:00Z', ended_at: '2026-12-01T11:01:05Z' }, '1 h 1 min 5 s'],
		['an unparsable time', { started_at: 'soon', capture_closed_at: '2026-12-01T10:00:59Z' }, null],
		['nothing known', {}, null],
		[
			'preparing: the length this page recorded, not the time the stop reached the service',
			{ started_at: '2026-12-01T10:00:00Z', capture_closed_at: '2026-12-01T10:00:42Z', recordedMs: 40_300 },
			'40 s'
		],
		['ready: the service duration wins over what the page recorded', { available_audio_duration_ms: 39_000, recordedMs: 40_300 }, '39 s']
	])('duration: %s', (_name, { recordedMs, ...capture }: Record<string, unknown>, text) => {
		const seconds = captureDurationSeconds(capture, (recordedMs as number | undefined) ?? null);
		expect(seconds === null ? null : formatCaptureDuration(seconds)).toBe(text);
	});

	it('formats the live clock and the diagnostics', () => {
		expect([0, 59_999, 61_000, 3_600_000 + 62_000].map(formatLiveElapsed)).toEqual([
			'0 min 0 s',
			'0 min 59 s',
			'1 min 1 s',
			'1 h 1 min 2 s'
		]);
		expect(recordingDiagnosticMessage({ diagnostic_codes: ['backend_audio_no_usable_signal'], diagnostic_status: 'warning' })).toMatch(
			/^No usable sound was detected/
		);
		expect(recordingDiagnosticMessage({ diagnostic_codes: [], diagnostic_status: 'error' })).toMatch(/^A significant issue/);
		expect(recordingDiagnosticMessage({ diagnostic_status: 'warning' })).toMatch(/^Some parts of this capture/);
		expect(recordingDiagnosticMessage({ diagnostic_status: 'ok' })).toBeNull();
	});

	it('waits for a cancelled capture: 26 polls (20 × 1.5 s, 6 × 5 s) when the service never confirms, then gives up', async () => {
		const fetchSession = vi.fn(async () => ({ data: detail({ recordings: [{ uuid: 'r1', status: 'recording' }] }) }));
		const onSession = vi.fn();
		const onTimeout = vi.fn();
		awaitCaptureConvergence({ sessionUuid: 's1', recordingUuid: 'r1', target: 'cancelled', fetchSession, onSession, onTimeout });
		await vi.advanceTimersByTimeAsync(1_499);
		expect(fetchSession).toHaveBeenCalledTimes(0);
		await vi.advanceTimersByTimeAsync(1);
		expect(fetchSession).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(19 * 1_500);
		expect(fetchSession).toHaveBeenCalledTimes(20);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(fetchSession).toHaveBeenCalledTimes(21);
		await vi.advanceTimersByTimeAsync(5 * 5_000);
		expect(fetchSession).toHaveBeenCalledTimes(26);
		expect(onTimeout).toHaveBeenCalledTimes(1);
		expect(onSession).toHaveBeenCalledTimes(26);
		await vi.advanceTimersByTimeAsync(120_000);
		expect(fetchSession).toHaveBeenCalledTimes(26);
	});

	it.each([
		['the capture is gone', []],
		['it is cancelled', [{ uuid: 'r1', status: 'cancelled' }]],
		['it settled otherwise', [{ uuid: 'r1', status: 'finalized' }]]
	])('stops at the first poll where %s; a failed poll only logs and continues; stop ends it', async (_name, recordings) => {
		const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
		const answers = [null, { data: detail({ recordings }) }];
		const fetchSession = vi.fn(async () => {
			const next = answers.shift();
			if (!next) throw new Error('offline');
			return next;
		});
		const onError = vi.fn();
		awaitCaptureConvergence({ sessionUuid: 's1', recordingUuid: 'r1', target: 'cancelled', fetchSession, onError });
		await vi.advanceTimersByTimeAsync(3_000);
		expect(fetchSession).toHaveBeenCalledTimes(2);
		expect(onError).toHaveBeenCalledTimes(1);
		expect(spy).toHaveBeenCalledWith('[audio-v3] backend convergence polling failed:', expect.any(Error));
		await vi.advanceTimersByTimeAsync(60_000);
		expect(fetchSession).toHaveBeenCalledTimes(2);

		const again = vi.fn(async () => ({ data: detail({ recordings: [{ uuid: 'r1', status: 'recording' }] }) }));
		const handle = awaitCaptureConvergence({ sessionUuid: 's1', recordingUuid: 'r1', target: 'cancelled', fetchSession: again });
		await vi.advanceTimersByTimeAsync(1_500);
		handle.stop();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(again).toHaveBeenCalledTimes(1);
		spy.mockRestore();
	});
});
