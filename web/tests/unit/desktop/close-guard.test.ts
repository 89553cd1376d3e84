// The window's one close guard over the real bridge and a fake host: the work that is running
// decides the question, it is asked once, every busy shutdown runs within its own limit, and
// the window goes once.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CloseRequestedEvent } from '$lib/desktop/bridge';
import {
	createCloseCoordinator,
	installCloseGuard,
	raceWithTimeout,
	settleWithin,
	windowCloseGuards,
	type CloseGuard
} from '$lib/desktop/close-guard';
import { WINDOW_EVENTS } from '$lib/desktop/host';
import { dictationCloseGuard } from '$lib/dictation/close-guard';
import { createRecordingCloseGuard } from '$lib/recording/legacy/close-guard';
import { createLegacySessionRecorder } from '$lib/recording/legacy/recorder.svelte';
import { createPowerHold } from '$lib/recording/shared/power';
import { audioV3CloseGuard } from '$lib/recording/v3/close-guard';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';
import { fakeCapture, fakeMicrophones, fakeSync, memoryStorage, scriptedService } from '../recording-legacy/fakes';

type Call = { cmd: string; args?: any };
const hostCalls = (): Call[] => window.__fakeHostCalls!.filter((c: Call) => !c.cmd.startsWith('plugin:event|'));
const questions = () => hostCalls().filter((c) => c.cmd === 'plugin:dialog|message');
const destroys = () => hostCalls().filter((c) => c.cmd === 'plugin:window|destroy').length;

/** A guard that records what it does; its shutdown ends when `finish` is called (or at once). */
function work(name: string, options: { busy?: boolean; timeoutMs: number; hangs?: boolean }, log: string[]) {
	let busy = options.busy ?? true;
	let finish: () => void = () => {};
	const guard: CloseGuard = {
		isBusy: () => busy,
		question: () => ({ title: `${name} title`, message: `${name} message`, okLabel: `${name} yes`, cancelLabel: `${name} no` }),
		timeoutMs: options.timeoutMs,
		shutdown: () => {
			log.push(`${name}:shutdown`);
			if (!options.hangs) return 'done';
			return new Promise<string>((r) => (finish = () => r('late')));
		},
		settled: (outcome) => void log.push(`${name}:${outcome.kind}`),
		beforeDestroy: () => void log.push(`${name}:last words`)
	};
	return { guard, setBusy: (b: boolean) => (busy = b), finish: () => finish() };
}

let answer: (cmd: string, args: any) => unknown;
let removers: (() => void)[] = [];

beforeEach(() => {
	vi.useFakeTimers();
	answer = () => null;
	installFakeHost(window, (cmd: string, args: any) => answer(cmd, args));
});
afterEach(async () => {
	for (const remove of removers) remove();
	removers = [];
	await vi.runAllTimersAsync();
	removeFakeHost(window);
	vi.useRealTimers();
	vi.restoreAllMocks();
});

/** Installs guards on the window and answers the question with the yes of whoever asks (or no). */
async function windowWith(guards: CloseGuard[], confirm: boolean) {
	answer = (cmd, args) => {
		if (cmd !== 'plugin:dialog|message') return null;
		const [yes, no] = args.buttons.OkCancelCustom;
		return confirm ? yes : no;
	};
	for (const g of guards) removers.push(installCloseGuard(g, (e) => console.error(e)));
	await vi.advanceTimersByTimeAsync(0);
}
const requestClose = async () => {
	window.__fakeHostEmit!(WINDOW_EVENTS.closeRequested);
	await vi.advanceTimersByTimeAsync(0);
};

describe('the window close guard of all running work', () => {
	it.each([
		{
			name: 'nothing runs: the window goes at once, nothing asked',
			busy: [false, false],
			confirm: true,
			asked: null,
			shutdowns: [],
			destroyed: 1
		},
		{
			name: 'only the legacy path records: its question alone, its shutdown alone',
			busy: [true, false],
			confirm: true,
			asked: 'earlier',
			shutdowns: ['earlier'],
			destroyed: 1
		},
		{
			name: 'only the current path records: its question alone',
			busy: [false, true],
			confirm: true,
			asked: 'current',
			shutdowns: ['current'],
			destroyed: 1
		},
		{
			name: 'both run: asked once, both shut down, the window goes once',
			busy: [true, true],
			confirm: true,
			asked: 'earlier',
			shutdowns: ['earlier', 'current'],
			destroyed: 1
		},
		{
			name: 'the answer "no" keeps the window and the work',
			busy: [true, true],
			confirm: false,
			asked: 'earlier',
			shutdowns: [],
			destroyed: 0
		}
	])('$name', async ({ busy, confirm, asked, shutdowns, destroyed }) => {
		const log: string[] = [];
		const earlier = work('earlier', { busy: busy[0], timeoutMs: 4_000 }, log);
		const current = work('current', { busy: busy[1], timeoutMs: 15_000 }, log);
		await windowWith([earlier.guard, current.guard], confirm);
		await requestClose();
		await vi.advanceTimersByTimeAsync(0);
		expect(questions().map((q) => q.args.title)).toEqual(asked ? [`${asked} title`] : []);
		if (asked)
			expect(questions()[0].args).toMatchObject({
				message: `${asked} message`,
				kind: 'warning',
				buttons: { OkCancelCustom: [`${asked} yes`, `${asked} no`] }
			});
		expect(log.filter((l) => l.endsWith(':shutdown')).map((l) => l.split(':')[0])).toEqual(shutdowns);
		expect(destroys()).toBe(destroyed);
	});

	it('each shutdown is bounded by its own limit and the window goes after the last one, with the last words of each', async () => {
		const log: string[] = [];
		const earlier = work('earlier', { timeoutMs: 4_000, hangs: true }, log);
		const current = work('current', { timeoutMs: 15_000, hangs: true }, log);
		await windowWith([earlier.guard, current.guard], true);
		await requestClose();
		await vi.advanceTimersByTimeAsync(4_000);
		expect(log).toEqual(['earlier:shutdown', 'current:shutdown', 'earlier:timeout']);
		current.finish();
		await vi.advanceTimersByTimeAsync(0);
		expect(log.slice(3)).toEqual(['current:done', 'earlier:last words', 'current:last words']);
		expect(destroys()).toBe(1);
		expect(windowCloseGuards.closing).toBe(true);
	});

	it('a close asked for again while the question is open or the shutdown runs is held, never asked twice', async () => {
		const log: string[] = [];
		const earlier = work('earlier', { timeoutMs: 4_000, hangs: true }, log);
		let reply!: (label: string) => void;
		await windowWith([earlier.guard], true);
		answer = (cmd) => (cmd === 'plugin:dialog|message' ? new Promise((r) => (reply = r)) : null);
		await requestClose();
		await requestClose();
		reply('earlier yes');
		await vi.advanceTimersByTimeAsync(1_000);
		await requestClose();
		expect(questions()).toHaveLength(1);
		expect(destroys()).toBe(0);
		await vi.advanceTimersByTimeAsync(3_000);
		expect(destroys()).toBe(1);
	});
});

describe('the listener of the window', () => {
	it('listens while a guard is installed; a guard installed while the old listener goes keeps its own', async () => {
		const listeners = () => window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested);
		const log: string[] = [];
		const removeA = installCloseGuard(work('a', { busy: false, timeoutMs: 100 }, log).guard, () => {});
		const removeB = installCloseGuard(work('b', { busy: false, timeoutMs: 100 }, log).guard, () => {});
		await vi.advanceTimersByTimeAsync(0);
		expect(listeners()).toBe(1);
		removeA();
		removeA();
		await vi.advanceTimersByTimeAsync(0);
		expect(listeners()).toBe(1);
		removeB();
		const c = work('c', { timeoutMs: 100 }, log);
		removers.push(installCloseGuard(c.guard, () => {}));
		await vi.advanceTimersByTimeAsync(0);
		expect(listeners()).toBe(1);
		answer = (cmd, args) => (cmd === 'plugin:dialog|message' ? args.buttons.OkCancelCustom[0] : null);
		await requestClose();
		await vi.advanceTimersByTimeAsync(0);
		expect(log).toEqual(['c:shutdown', 'c:done', 'c:last words']);
	});

	it('a listener that cannot be installed is reported to each guard waiting on it, and the next guard tries again', async () => {
		removeFakeHost(window);
		const reported: [string, unknown][] = [];
		const log: string[] = [];
		removers.push(installCloseGuard(work('a', { timeoutMs: 100 }, log).guard, (e) => reported.push(['a', e])));
		removers.push(installCloseGuard(work('b', { timeoutMs: 100 }, log).guard, (e) => reported.push(['b', e])));
		await vi.advanceTimersByTimeAsync(0);
		expect(reported.map(([who]) => who)).toEqual(['a', 'b']);
		installFakeHost(window, (cmd: string, args: any) => answer(cmd, args));
		removers.push(installCloseGuard(work('c', { timeoutMs: 100 }, log).guard, (e) => reported.push(['c', e])));
		await vi.advanceTimersByTimeAsync(0);
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested)).toBe(1);
		expect(reported).toHaveLength(2);
	});
});

describe('one coordinator', () => {
	it('a window that does not go clears "closing", tells every guard, and the next close asks again', async () => {
		const failed: unknown[] = [];
		const ask = vi.fn(async () => true);
		const coordinator = createCloseCoordinator({
			ask,
			destroyWindow: async () => {
				throw 'no window';
			}
		});
		const log: string[] = [];
		const a = work('a', { timeoutMs: 100 }, log).guard;
		coordinator.add({ ...a, closeFailed: (e) => failed.push(e) });
		await coordinator.handle(new CloseRequestedEvent());
		expect(failed).toEqual(['no window']);
		expect(coordinator.closing).toBe(false);
		const next = new CloseRequestedEvent();
		await coordinator.handle(next);
		expect(next.defaultPrevented).toBe(true);
		expect(ask).toHaveBeenCalledTimes(2);
	});

	it('last words that fail keep the window; a guard that cannot tell whether it runs counts as running', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const destroyWindow = vi.fn(async () => {});
		const coordinator = createCloseCoordinator({ ask: async () => true, destroyWindow });
		const log: string[] = [];
		const a = work('a', { timeoutMs: 100 }, log).guard;
		const remove = coordinator.add({
			...a,
			isBusy: () => {
				throw new Error('state unreadable');
			},
			beforeDestroy: () => {
				throw new Error('flag not cleared');
			}
		});
		const event = new CloseRequestedEvent();
		await coordinator.handle(event);
		expect(event.defaultPrevented).toBe(true);
		expect(log).toEqual(['a:shutdown', 'a:done']);
		expect(destroyWindow).not.toHaveBeenCalled();
		remove();
		const after = new CloseRequestedEvent();
		await coordinator.handle(after);
		expect(after.defaultPrevented).toBe(false);
	});
});

describe('time limits', () => {
	it.each([
		{ name: 'a value in time', work: () => Promise.resolve(7), at: 0, expected: { kind: 'done', value: 7 } },
		{ name: 'a failure in time', work: () => Promise.reject(new Error('x')), at: 0, expected: { kind: 'failed', error: new Error('x') } },
		{
			name: 'a throw before any promise',
			work: () => {
				throw new Error('sync');
			},
			at: 0,
			expected: { kind: 'failed', error: new Error('sync') }
		},
		{ name: 'nothing in time', work: () => new Promise(() => {}), at: 4_000, expected: { kind: 'timeout' } }
	])('settleWithin: $name', async ({ work: w, at, expected }) => {
		let outcome: unknown;
		void settleWithin(w as () => Promise<unknown>, 4_000).then((o) => (outcome = o));
		await vi.advanceTimersByTimeAsync(at > 0 ? at - 1 : 0);
		if (at > 0) expect(outcome).toBeUndefined();
		await vi.advanceTimersByTimeAsync(at > 0 ? 1 : 0);
		expect(outcome).toEqual(expected);
	});

	it('raceWithTimeout clears its timer when the work wins', async () => {
		await expect(raceWithTimeout(Promise.resolve('stopped'), 4_000)).resolves.toBe('stopped');
		expect(vi.getTimerCount()).toBe(0);
	});
});

describe('the three guards of the app on one window', () => {
	function app(options: { currentRecords: boolean }) {
		const storage = memoryStorage();
		const service = scriptedService();
		const engine = createLegacySessionRecorder({
			service: service.service,
			storage,
			capture: fakeCapture(storage).control,
			power: createPowerHold({ acquire: async () => {}, release: async () => {} }),
			sync: fakeSync().control,
			microphones: fakeMicrophones(),
			desktop: true
		});
		const earlier = createRecordingCloseGuard({
			recorder: engine,
			question: () => ({ title: 'Capture in progress', message: 'earlier', okLabel: 'Quit', cancelLabel: 'Keep capturing' }),
			closing: () => windowCloseGuards.closing,
			beacon: () => {}
		});
		const currentStop = vi.fn(async () => {});
		const current = audioV3CloseGuard({
			isCapturing: () => options.currentRecords,
			stop: currentStop,
			texts: () => ({ title: 'Capture in progress', message: 'current', quitLabel: 'Quit', keepLabel: 'Keep capturing' })
		});
		const dictationCancel = vi.fn();
		const nativeFlag = vi.fn(async () => {});
		const dictation = dictationCloseGuard({
			isActive: () => false,
			cancel: dictationCancel,
			flushNotes: async () => true,
			texts: () => ({ title: 'Leave dictation?', message: 'dictation', confirmLabel: 'Leave', cancelLabel: 'Stay' }),
			setNativeActive: nativeFlag
		});
		return { engine, service, guards: [earlier.windowGuard, current, dictation], currentStop, dictationCancel, nativeFlag };
	}

	it.each([
		{
			name: 'only the legacy path records: its question once, its stop alone',
			currentRecords: false,
			messages: ['earlier'],
			currentStops: 0
		},
		{ name: 'both paths record: one question, both stopped', currentRecords: true, messages: ['earlier'], currentStops: 1 }
	])('$name', async ({ currentRecords, messages, currentStops }) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const t = app({ currentRecords });
		await t.engine.start({ sessionUuid: 'session-1' });
		expect(t.engine.phase).toBe('recording');
		await windowWith(t.guards, true);
		await requestClose();
		await vi.advanceTimersByTimeAsync(0);
		expect(questions().map((q) => q.args.message)).toEqual(messages);
		expect(t.service.of('stop')).toHaveLength(1);
		expect(t.engine.phase).toBe('idle');
		expect(t.currentStop).toHaveBeenCalledTimes(currentStops);
		expect([t.dictationCancel.mock.calls.length, t.nativeFlag.mock.calls.length]).toEqual([0, 0]);
		expect(destroys()).toBe(1);
	});
});
