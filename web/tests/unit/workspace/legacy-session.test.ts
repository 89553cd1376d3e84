import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	addToRecordBlocker,
	capturePanelFlags,
	excerpt,
	levelBars,
	liveBadge,
	liveDurationText,
	liveWarnings,
	mergeRecording,
	pollSessionDetail,
	RECORDING_POLL_WAITS_MS,
	recordingStatusText,
	recordingTone,
	recoveryLines,
	REPORT_POLL_WAITS_MS,
	showsLocalLoss,
	withLocalLoss,
	sessionFlags,
	sessionTitle,
	validationErrorMessage,
	type LegacySession,
	type LegacySessionRecording,
	type LiveView
} from '$lib/workspace/legacy-session/model';
import { birthDateText, PatientSearch } from '$lib/workspace/legacy-session/patient-search.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const ME = 'client-here';
const recording = (status: string, over: Partial<LegacySessionRecording> = {}): LegacySessionRecording => ({
	uuid: `r-${status}`,
	status,
	client_instance_id: ME,
	created_at: '2026-12-16T10:00:00Z',
	started_at: '2026-12-16T10:00:00Z',
	ended_at: null,
	...over
});
const PATIENT = { uuid: 'p1', first_name: 'Margot', last_name: 'Lemaire', date_of_birth: '1986-03-14', recap: null };
const session = (over: Partial<LegacySession> = {}): LegacySession => ({
	uuid: 's1',
	status: 'draft',
	patient: PATIENT,
	patient_context: null,
	notes: { content: '', updated_at: null },
	summary: null,
	next_topics: null,
	post_processing: { latest_status: null, latest_patient_context_snapshot_at: null },
	recordings: [],
	...over
});
const engine = (over: Partial<{ actionPending: boolean; isRecording: boolean }> = {}) => ({
	clientInstanceId: ME,
	actionPending: over.actionPending ?? false,
	liveCapture: { isRecording: over.isRecording ?? false }
});

describe('legacy session page: what the session allows', () => {
	it.each<[string, Partial<LegacySession>, string | null]>([
		['a draft with notes', { notes: { content: 'Sleep.', updated_at: null } }, null],
		['a draft with a finished capture only', { recordings: [recording('done')] }, null],
		['a capture still processing counts as content', { recordings: [recording('processing')] }, null],
		['neither notes nor a capture', {}, 'Add notes or a capture before adding this session to the record.'],
		[
			'notes of blanks only and a cancelled capture',
			{ notes: { content: '  \n\t', updated_at: null }, recordings: [recording('cancelled')] },
			'Add notes or a capture before adding this session to the record.'
		],
		[
			'an active capture, even with notes',
			{ notes: { content: 'x', updated_at: null }, recordings: [recording('recording')] },
			'Stop or cancel the active capture before adding this session to the record.'
		],
		[
			'a stop requested is still active',
			{ notes: { content: 'x', updated_at: null }, recordings: [recording('stop_requested')] },
			'Stop or cancel the active capture before adding this session to the record.'
		],
		[
			'no patient',
			{ patient: null, notes: { content: 'x', updated_at: null } },
			'Assign a client before adding this session to the record.'
		],
		['already validated', { status: 'validated' }, null]
	])('%s', (_name, over, reason) => {
		expect(addToRecordBlocker(session(over), 'client')).toBe(reason);
	});

	it.each([
		['session_validation_missing_patient', 'A patient must be assigned before adding this session to the record.'],
		['session_validation_missing_content', 'This session must contain notes or a capture before it can be added to the record.'],
		['session_validation_active_recording', 'Stop or cancel the active capture before adding this session to the record.'],
		['server_error', 'Could not add this session to the record. Please try again.'],
		[undefined, 'Could not add this session to the record. Please try again.']
	])('the service refusing with %s says so', (code, text) => {
		expect(validationErrorMessage(code, 'patient')).toBe(text);
	});

	it('flags: the report is awaited while validated without a summary in a waiting state; notes changed after the snapshot', () => {
		const cases: [Partial<LegacySession>, boolean, boolean][] = [
			[{ status: 'validated' }, true, false],
			[
				{ status: 'validated', post_processing: { latest_status: 'retry_scheduled', latest_patient_context_snapshot_at: null } },
				true,
				false
			],
			[{ status: 'validated', post_processing: { latest_status: 'failed', latest_patient_context_snapshot_at: null } }, false, false],
			[{ status: 'validated', summary: { concise_summary: 'a', detailed_summary: 'b' } }, false, false],
			[{ status: 'draft' }, false, false],
			[
				{
					status: 'validated',
					summary: { concise_summary: 'a', detailed_summary: 'b' },
					notes: { content: 'x', updated_at: '2026-12-16T10:05:00Z' },
					post_processing: { latest_status: 'succeeded', latest_patient_context_snapshot_at: '2026-12-16T10:00:00Z' }
				},
				false,
				true
			],
			[
				{
					status: 'validated',
					notes: { content: 'x', updated_at: '2026-12-16T09:00:00Z' },
					post_processing: { latest_status: 'succeeded', latest_patient_context_snapshot_at: '2026-12-16T10:00:00Z' }
				},
				false,
				false
			]
		];
		for (const [over, awaited, changed] of cases) {
			const flags = sessionFlags(session(over), ME);
			expect([flags.reportAwaited, flags.notesChangedAfterValidation], JSON.stringify(over)).toEqual([awaited, changed]);
		}
	});

	it('the title names the patient, or says there is none', () => {
		expect(sessionTitle(session())).toBe('Consultation — Margot Lemaire');
		expect(sessionTitle(session({ patient: null }))).toBe('Session without patient');
	});

	it('long summaries are cut at 250 characters with an ellipsis', () => {
		expect(excerpt('  short  ')).toEqual({ short: 'short', long: false });
		const long = excerpt('a'.repeat(300));
		expect(long.long).toBe(true);
		expect(long.short).toBe(`${'a'.repeat(250)}…`);
		expect(excerpt('b'.repeat(250)).long).toBe(false);
	});
});

describe('legacy session page: the capture panel', () => {
	type Case = [string, Partial<LegacySession>, Parameters<typeof engine>[0], Partial<ReturnType<typeof capturePanelFlags>>];
	it.each<Case>([
		['idle draft: Start', {}, {}, { canStart: true, ownedButtons: false, liveHere: false, foreignNotice: null }],
		['an engine action pending: no Start', {}, { actionPending: true }, { canStart: false }],
		[
			'recording here with the stream live: Stop and Cancel',
			{ recordings: [recording('recording')] },
			{ isRecording: true },
			{ canStart: false, ownedButtons: true, liveHere: true, canStop: true, canCancel: true, stopSpinner: false, streamGone: false }
		],
		[
			'starting here: Stop spins and waits',
			{ recordings: [recording('starting')] },
			{ actionPending: true },
			{ ownedButtons: true, canStop: false, canCancel: false, stopSpinner: true }
		],
		[
			'recording here without the stream: the warning, Cancel still offered',
			{ recordings: [recording('recording')] },
			{},
			{ liveHere: false, canStop: false, canCancel: true, streamGone: true }
		],
		[
			'another window records',
			{ recordings: [recording('recording', { client_instance_id: 'other' })] },
			{},
			{ canStart: false, ownedButtons: false, foreignNotice: 'busy' }
		],
		[
			'another window whose lease is ending',
			{ recordings: [recording('recording', { client_instance_id: 'other', lease_state: 'expiring' })] },
			{},
			{ foreignNotice: 'orphaned' }
		],
		[
			'validated: read-only',
			{ status: 'validated', recordings: [recording('done')] },
			{},
			{ readOnly: true, canStart: false, ownedButtons: false }
		]
	])('%s', (_name, over, state, expected) => {
		expect(capturePanelFlags(session(over), engine(state))).toMatchObject(expected);
	});

	it('merges an engine recording by UUID, keeping the service fields, newest first', () => {
		const old = recording('done', { uuid: 'a', created_at: '2026-12-16T09:00:00Z', available_audio_duration_ms: 1000 });
		const running = recording('starting', { uuid: 'b', created_at: '2026-12-16T10:00:00Z' });
		const list = mergeRecording([old], running);
		expect(list.map((r) => r.uuid)).toEqual(['b', 'a']);
		const updated = mergeRecording(list, { ...old, status: 'processing', available_audio_duration_ms: undefined as unknown as number });
		expect(updated.map((r) => [r.uuid, r.status])).toEqual([
			['b', 'starting'],
			['a', 'processing']
		]);
		expect(
			mergeRecording(list, { uuid: 'a', status: 'done_partial' } as LegacySessionRecording).find((r) => r.uuid === 'a')
				?.available_audio_duration_ms
		).toBe(1000);
	});

	it.each([
		['starting', 'Starting', 'primary'],
		['recording', 'Active', 'primary'],
		['stop_requested', 'Stopping', 'primary'],
		['stopping', 'Stopping', 'primary'],
		['recovery_pending', 'Recovery', 'primary'],
		['processing', 'Processing', 'primary'],
		['partial_finalizing', 'Partial processing', 'primary'],
		['done', 'Capture added', 'success'],
		['done_partial', 'Partial capture added', 'warning'],
		['cancelled', 'Cancelled', 'muted'],
		['interrupted', 'Interrupted', 'muted'],
		['error', 'Error', 'destructive'],
		['mystery', 'mystery', 'primary']
	])('status %s reads "%s" in %s', (status, text, tone) => {
		expect(recordingStatusText(status)).toBe(text);
		expect(recordingTone(status)).toBe(tone);
	});

	it.each([
		['recording', null, 4.2, 'Active', 'primary', true],
		['processing', null, 4.2, 'Partial processing', 'primary', true],
		['done', 'complete', 4.2, 'Partial capture added', 'warning', true],
		['done_partial', 'partial', 4.2, 'Partial capture added', 'warning', false],
		['partial_finalizing', null, 4.2, 'Partial processing', 'primary', false],
		['done', 'complete', null, 'Capture added', 'success', false]
	])('capture %s (%s) having lost %s s reads "%s" in %s, loss shown: %s', (status, audio_completeness, lost, text, tone, shown) => {
		const shownAs = withLocalLoss({ status, audio_completeness }, lost);
		expect(recordingStatusText(shownAs.status)).toBe(text);
		expect(recordingTone(shownAs.status)).toBe(tone);
		expect(showsLocalLoss({ status, audio_completeness }, lost)).toBe(shown);
	});

	it.each<[string, Partial<LegacySessionRecording>, string[]]>([
		['a complete capture says nothing', { status: 'done', audio_completeness: 'complete', available_audio_duration_ms: 60_000 }, []],
		[
			'partial with both durations and missing segments',
			{
				status: 'done_partial',
				available_audio_duration_ms: 65_000,
				expected_audio_duration_ms: 3_725_000,
				missing_audio_segment_count: 3
			},
			['Recovered audio: 1 min 5 s of 1 h 2 min 5 s.', 'Missing audio segments: 3.']
		],
		[
			'missing audio with only what was recovered',
			{ status: 'done', audio_completeness: 'missing', available_audio_duration_ms: 9_000, missing_audio_segment_count: 0 },
			['Recovered audio: 9 s.']
		],
		['still finalizing partially, nothing known yet', { status: 'partial_finalizing' }, []],
		[
			'unusable',
			{ status: 'done_partial', audio_completeness: 'unusable', available_audio_duration_ms: 5_000 },
			['No usable audio could be recovered.']
		]
	])('%s', (_name, over, lines) => {
		expect(recoveryLines(recording('done', over))).toEqual(lines);
	});
});

describe('legacy session page: the live card', () => {
	it.each([
		[0, '0 min 0 s'],
		[59, '0 min 59 s'],
		[60, '1 min'],
		[3599, '59 min'],
		[3600, '1 h 0 min'],
		[3725, '1 h 2 min']
	])('%i s reads "%s"', (seconds, text) => {
		expect(liveDurationText(seconds)).toBe(text);
	});

	it('four bars lit at 0.2, 0.4, 0.6 and 0.8 of five times the level, 8 + 24 × threshold pixels high', () => {
		expect(levelBars(0).map((b) => b.lit)).toEqual([false, false, false, false]);
		expect(levelBars(0.04).map((b) => b.lit)).toEqual([true, false, false, false]);
		expect(levelBars(0.1).map((b) => b.lit)).toEqual([true, true, false, false]);
		expect(levelBars(0.5).map((b) => b.lit)).toEqual([true, true, true, true]);
		expect(levelBars(0.5).map((b) => b.height)).toEqual([12.8, 17.6, 22.4, 27.200000000000003]);
	});

	const live = (over: Partial<LiveView> = {}): LiveView => ({
		duration: 0,
		audioLevel: 0,
		deviceDisconnected: false,
		hasReceivedSignal: false,
		signalLost: false,
		wakeLockStatus: 'active',
		audioSuspensionCount: 0,
		sampleDeficitMs: 0,
		...over
	});
	it.each<[string, Partial<LiveView>, string, string[]]>([
		['before any audio', {}, 'initializing', []],
		['audio arriving', { hasReceivedSignal: true }, 'live', []],
		['signal lost', { hasReceivedSignal: true, signalLost: true }, 'signal_lost', ['Possible audio stream interruption detected.']],
		[
			'device gone wins over a lost signal',
			{ deviceDisconnected: true, signalLost: true },
			'disconnected',
			['Possible audio stream interruption detected.']
		],
		[
			'no wake lock and a suspension',
			{ hasReceivedSignal: true, wakeLockStatus: 'denied', audioSuspensionCount: 1 },
			'live',
			['Browser sleep protection is not active.', 'Possible audio stream interruption detected.']
		],
		['a deficit of exactly 5 s is tolerated', { hasReceivedSignal: true, sampleDeficitMs: 5000 }, 'live', []],
		[
			'a deficit above 5 s is not',
			{ hasReceivedSignal: true, sampleDeficitMs: 5001 },
			'live',
			['Possible audio stream interruption detected.']
		]
	])('%s', (_name, over, badge, warnings) => {
		expect(liveBadge(live(over))).toBe(badge);
		expect(liveWarnings(live(over))).toEqual(warnings);
	});
});

describe('legacy session page: polling the session', () => {
	it('the schedules: 15 × 2 s then 18 × 5 s while a capture is in progress; 8 × 15 s then 13 × 60 s for the report', () => {
		expect(RECORDING_POLL_WAITS_MS).toHaveLength(33);
		expect(RECORDING_POLL_WAITS_MS.reduce((a, b) => a + b, 0)).toBe(120_000);
		expect(REPORT_POLL_WAITS_MS).toHaveLength(21);
		expect(REPORT_POLL_WAITS_MS.reduce((a, b) => a + b, 0)).toBe(15 * 60_000);
	});

	it('a report that stays awaited is fetched 21 times, then marked slow; failed fetches are logged and the schedule goes on', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		let n = 0;
		const fetch = vi.fn(async () => {
			n += 1;
			if (n === 3) throw new Error('offline');
			return n === 5 ? { data: null } : { data: session({ status: 'validated' }) };
		});
		const seen: LegacySession[] = [];
		const onTimeout = vi.fn();
		pollSessionDetail({ waits: REPORT_POLL_WAITS_MS, fetch, onSession: (s) => (seen.push(s), true), onTimeout });
		await vi.advanceTimersByTimeAsync(15_000 * 8 - 1);
		expect(fetch).toHaveBeenCalledTimes(7);
		await vi.advanceTimersByTimeAsync(1 + 60_000 * 13);
		expect(fetch).toHaveBeenCalledTimes(21);
		expect(seen).toHaveLength(19);
		expect(onTimeout).toHaveBeenCalledTimes(1);
		expect(error.mock.calls.map((c) => [c[0], String(c[1])])).toEqual([
			['Session detail polling failed:', 'Error: offline'],
			['Session detail polling failed:', 'Error: Session detail refresh failed.']
		]);
		error.mockRestore();
	});

	it('stops as soon as the continuation test fails, and after stop() nothing more is fetched or handed over', async () => {
		const fetch = vi.fn(async () => ({ data: session() }));
		const onTimeout = vi.fn();
		let left = 3;
		pollSessionDetail({ waits: RECORDING_POLL_WAITS_MS, fetch, onSession: () => --left > 0, onTimeout });
		await vi.advanceTimersByTimeAsync(120_000);
		expect(fetch).toHaveBeenCalledTimes(3);
		expect(onTimeout).not.toHaveBeenCalled();

		const handed = vi.fn(() => true);
		const handle = pollSessionDetail({ waits: RECORDING_POLL_WAITS_MS, fetch: async () => ({ data: session() }), onSession: handed });
		await vi.advanceTimersByTimeAsync(4_000);
		handle.stop();
		await vi.advanceTimersByTimeAsync(120_000);
		expect(handed).toHaveBeenCalledTimes(2);
	});
});

describe('legacy session page: the patient picker search', () => {
	it('loads once on the first opening; fast typing sends one request per 250 ms pause and an older answer never wins', async () => {
		const resolvers: Array<(v: { data: { uuid: string; first_name: string; last_name: string; date_of_birth: null }[] }) => void> = [];
		const searches: string[] = [];
		const signals: AbortSignal[] = [];
		const search = new PatientSearch(
			(text, signal) => {
				searches.push(text);
				signals.push(signal);
				return new Promise((resolve) => resolvers.push(resolve));
			},
			() => {}
		);
		search.opened();
		search.opened();
		expect(searches).toEqual(['']);
		for (const text of ['l', 'le', 'lem']) {
			search.setSearch(text);
			await vi.advanceTimersByTimeAsync(100);
		}
		expect(searches).toEqual(['']);
		await vi.advanceTimersByTimeAsync(150);
		expect(searches).toEqual(['', 'lem']);
		expect(signals[0].aborted).toBe(true);
		search.setSearch(' lemai ');
		await vi.advanceTimersByTimeAsync(250);
		expect(searches).toEqual(['', 'lem', 'lemai']);
		// The answers arrive out of order: only the latest request's counts.
		resolvers[2]({ data: [{ uuid: 'new', first_name: 'Margot', last_name: 'Lemaire', date_of_birth: null }] });
		await vi.advanceTimersByTimeAsync(0);
		resolvers[1]({ data: [{ uuid: 'old', first_name: 'Léa', last_name: 'Lemoine', date_of_birth: null }] });
		await vi.advanceTimersByTimeAsync(0);
		expect(search.patients.map((p) => p.uuid)).toEqual(['new']);
		expect(search.loading).toBe(false);
	});

	it('an error answer and a network failure tell the user; an abort does not', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const failures = vi.fn();
		const answers: Array<() => Promise<{ data?: null; error?: unknown }>> = [
			async () => ({ error: { code: 'server_error' } }),
			async () => {
				throw new TypeError('Failed to fetch');
			},
			async () => {
				throw new DOMException('aborted', 'AbortError');
			}
		];
		const search = new PatientSearch(() => answers.shift()!(), failures);
		search.opened();
		await vi.advanceTimersByTimeAsync(0);
		search.setSearch('a');
		await vi.advanceTimersByTimeAsync(250);
		search.setSearch('b');
		await vi.advanceTimersByTimeAsync(250);
		expect(failures).toHaveBeenCalledTimes(2);
		expect(error.mock.calls.map((c) => c[0])).toEqual(['PatientPicker fetch API error:', 'PatientPicker fetch failed:']);
		error.mockRestore();
	});

	it.each([
		['1986-03-14', 'en', 'Mar 14, 1986'],
		['1986-03-14', 'fr', '14 mars 1986'],
		['2001-02-30x', 'en', null],
		[null, 'en', null]
	])('birth date %s in %s', (date, locale, text) => {
		expect(birthDateText(date, locale)).toBe(text);
	});
});
