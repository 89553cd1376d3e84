import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => undefined) }));

let now: number;
let user: number | null;
let sends: number;
let send: () => Promise<unknown>;

async function reporter(capture = () => false) {
	vi.resetModules();
	const { SessionActivityReporter } = await import('$lib/components/shell/session-activity');
	const snapshot = await import('$lib/credentials/snapshot');
	const r = new SessionActivityReporter({ getUserId: () => user, isCaptureActive: capture, send: () => send(), now: () => now });
	return { r, snapshot };
}

beforeEach(() => {
	vi.useFakeTimers();
	now = 1000;
	user = 7;
	sends = 0;
	send = async () => void sends++;
	Object.defineProperty(navigator, 'onLine', { value: true, configurable: true });
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('SessionActivityReporter', () => {
	it('at most one report a minute; a failed attempt counts as an attempt', async () => {
		const { r } = await reporter();
		await r.report();
		now += 10000;
		await r.report();
		expect(sends).toBe(1);
		now += 51000;
		send = async () => {
			sends++;
			throw new TypeError('Failed to fetch');
		};
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		await r.report();
		expect(warn).toHaveBeenCalledWith('Session activity was not confirmed; no retry was queued.');
		now += 1000;
		await r.report();
		expect(sends).toBe(2);
		r.dispose();
	});

	it('offline is no attempt; a new user or a new sign-in reports at once; no user, nothing', async () => {
		const { r, snapshot } = await reporter();
		Object.defineProperty(navigator, 'onLine', { value: false, configurable: true });
		await r.report();
		Object.defineProperty(navigator, 'onLine', { value: true, configurable: true });
		await r.report();
		expect(sends).toBe(1);
		user = 8;
		await r.report();
		expect(sends).toBe(2);
		snapshot.authCounters.bumpGeneration();
		await r.report();
		expect(sends).toBe(3);
		user = null;
		now += 120000;
		await r.report();
		expect(sends).toBe(3);
		r.dispose();
	});

	it('one request at a time; nothing during an account change; nothing after dispose', async () => {
		const { r, snapshot } = await reporter();
		let release!: () => void;
		send = () => new Promise<void>((resolve) => ((release = resolve), sends++));
		const first = r.report();
		now += 120000;
		await r.report();
		release();
		await first;
		expect(sends).toBe(1);
		snapshot.authCounters.setMutationInProgress(true);
		now += 120000;
		await r.report();
		expect(sends).toBe(1);
		snapshot.authCounters.setMutationInProgress(false);
		r.dispose();
		await r.report();
		expect(sends).toBe(1);
	});

	it('the capture tick reports once a minute while recording, and stops at dispose', async () => {
		let recording = true;
		const { r } = await reporter(() => recording);
		await vi.advanceTimersByTimeAsync(60000);
		now += 60000;
		await vi.advanceTimersByTimeAsync(60000);
		expect(sends).toBe(2);
		recording = false;
		now += 60000;
		await vi.advanceTimersByTimeAsync(60000);
		expect(sends).toBe(2);
		recording = true;
		r.dispose();
		now += 60000;
		await vi.advanceTimersByTimeAsync(60000);
		expect(sends).toBe(2);
	});
});
