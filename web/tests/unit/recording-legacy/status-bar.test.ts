import { describe, expect, it } from 'vitest';
import { recorderEventReaction } from '$lib/components/shell/recording-legacy/events';
import { recorderFailureText, recordingBarState, type BarInput } from '$lib/recording/legacy/status-bar';

const input = (over: Partial<BarInput> = {}): BarInput => ({
	phase: 'recording',
	sessionUuid: 's1',
	hasRecording: true,
	pathname: '/dashboard',
	pendingRedirect: false,
	duration: 65,
	deviceLabel: 'Desk microphone',
	...over
});

describe('the legacy path bar: when it shows', () => {
	it.each<[string, Partial<BarInput>, boolean]>([
		['on another page while recording', {}, true],
		['on the recording session page', { pathname: '/sessions/s1' }, false],
		['on that page with trailing slashes', { pathname: '/sessions/s1//' }, false],
		['on another session page', { pathname: '/sessions/s2' }, true],
		['on the current path page of the same UUID', { pathname: '/sessions-v3/s1' }, true],
		['on its own page while an update waits for the capture', { pathname: '/sessions/s1', pendingRedirect: true }, true],
		['idle, even with a kept recording', { phase: 'idle' }, false],
		['no recording yet', { phase: 'starting', hasRecording: false }, false],
		['unhealthy', { phase: 'unhealthy' }, true],
		['at the root', { pathname: '/' }, true]
	])('%s: %s', (_name, over, visible) => {
		expect(recordingBarState(input(over)).visible).toBe(visible);
	});
});

describe('the legacy path bar: what it says', () => {
	it.each<[string, Partial<BarInput>, { icon: string; title: string; detail: string; warning: boolean }]>([
		['recording for 65 s', {}, { icon: 'recording', title: 'Capture in progress', detail: '1:05 · Desk microphone', warning: false }],
		[
			'an hour and more',
			{ duration: 3725 },
			{ icon: 'recording', title: 'Capture in progress', detail: '1:02:05 · Desk microphone', warning: false }
		],
		[
			'no audio yet and no device name',
			{ phase: 'starting', duration: 0, deviceLabel: '  ' },
			{ icon: 'spinner', title: 'Preparing capture', detail: 'Unknown microphone', warning: false }
		],
		['stopping', { phase: 'stopping' }, { icon: 'spinner', title: 'Stopping capture', detail: '1:05 · Desk microphone', warning: false }],
		[
			'canceling',
			{ phase: 'canceling' },
			{ icon: 'spinner', title: 'Canceling capture', detail: '1:05 · Desk microphone', warning: false }
		],
		[
			'interrupted',
			{ phase: 'unhealthy' },
			{ icon: 'warning', title: 'Capture interrupted', detail: '1:05 · Desk microphone', warning: true }
		],
		[
			'an update waiting',
			{ pendingRedirect: true },
			{ icon: 'warning', title: 'Capture in progress · Update required after capture', detail: '1:05 · Desk microphone', warning: true }
		],
		[
			'audio lost',
			{ lostSeconds: 3.2 },
			{ icon: 'recording', title: 'Capture in progress', detail: '1:05 · Desk microphone · 3.2 s of audio lost', warning: false }
		]
	])('%s', (_name, over, expected) => {
		expect(recordingBarState(input(over))).toMatchObject({ visible: true, ...expected });
	});

	it('links back to the session, or to the sessions without one', () => {
		expect(recordingBarState(input())).toMatchObject({ sessionHref: '/sessions/s1' });
		expect(recordingBarState(input({ sessionUuid: null }))).toMatchObject({ sessionHref: '/sessions' });
	});
});

describe('the failure texts of the earlier engine, the same on the page and the bar', () => {
	it.each<['start' | 'stop' | 'cancel', string | undefined, string]>([
		['start', 'already_active', 'A capture is already active.'],
		['start', 'microphone', 'Unable to access the microphone. Please check your permissions.'],
		['start', 'power', 'Nuvra cannot prevent this computer from sleeping. The capture was not started.'],
		['start', 'storage', 'The available local storage is too low to secure a long capture.'],
		['start', 'start', 'Could not start the capture.'],
		['stop', 'stop', 'Could not stop this capture.'],
		['stop', 'network', 'A network error occurred. Please try again.'],
		// A stop that failed for lack of storage says so, not that a start failed.
		['stop', 'storage', 'The available local storage is too low to secure a long capture.'],
		['stop', undefined, 'Could not stop this capture.'],
		['cancel', 'cancel', 'Could not cancel this capture.'],
		['cancel', 'network', 'A network error occurred. Please try again.'],
		['cancel', 'something_new', 'Could not cancel this capture.']
	])('%s failing with %s', (action, reason, text) => {
		expect(recorderFailureText(action, reason)).toBe(text);
	});
});

describe('the shell notices of the earlier engine', () => {
	it.each<[string, { type: string; source?: string }, boolean, { kind: string; text: string } | null, boolean]>([
		[
			'interrupted',
			{ type: 'recording-interrupted' },
			false,
			{ kind: 'error', text: 'The capture was interrupted because Nuvra no longer receives proof that it is active.' },
			true
		],
		[
			'heartbeat lost where capture stopped',
			{ type: 'heartbeat-lost' },
			false,
			{ kind: 'error', text: 'The server connection was lost. Local capture was stopped to avoid an inconsistent state.' },
			true
		],
		[
			'heartbeat lost while the native capture goes on',
			{ type: 'heartbeat-lost' },
			true,
			{
				kind: 'error',
				text: 'The server connection was lost. Local capture continues; audio will be synchronized when the connection returns.'
			},
			true
		],
		[
			'microphone lost',
			{ type: 'recording-capture-lost' },
			false,
			{ kind: 'warning', text: 'The microphone was lost. Nuvra is stopping the capture and keeping the audio already received.' },
			true
		],
		[
			'its stop failed',
			{ type: 'recording-capture-stop-failed' },
			true,
			{
				kind: 'error',
				text: 'The microphone was lost. Local capture is stopped; Nuvra will retry audio synchronization as soon as possible.'
			},
			true
		],
		['stopped', { type: 'recording-updated', source: 'stop' }, false, null, true],
		['setup cancelled', { type: 'recording-updated', source: 'setup_cancel' }, false, null, true],
		['a heartbeat', { type: 'recording-updated', source: 'heartbeat' }, false, null, false]
	])('%s', (_name, event, continues, toast, invalidates) => {
		const reaction = recorderEventReaction(event, continues);
		expect(reaction.toast ? { kind: reaction.toast.kind, text: reaction.toast.text() } : null).toEqual(toast);
		expect(reaction.invalidateSessionDetail).toBe(invalidates);
	});
});
