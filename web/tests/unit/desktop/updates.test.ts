// Update runs with fake timers and a fake updater behind the fake host: single flight,
// supersede, the guard after every wait, snooze, retries and the upgrade store.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => undefined), afterNavigate: vi.fn(), beforeNavigate: vi.fn() }));
const reports = vi.hoisted(() => ({ messages: [] as any[], exceptions: [] as any[] }));
vi.mock('$lib/reporting', () => ({
	reportMessage: (message: string, context: unknown) => reports.messages.push({ message, ...(context as object) }),
	reportException: (error: unknown, context: unknown) => reports.exceptions.push({ error, ...(context as object) })
}));

type Handler = (args: any) => unknown;
let host: Record<string, Handler>;
let policy: { min_supported_version: string; download_page_url: string } | null;

const calls = (cmd: string) => (window.__fakeHostCalls ?? []).filter((c) => c.cmd === cmd);
const flush = async () => {
	for (let i = 0; i < 20; i++) await Promise.resolve();
};

async function load() {
	vi.resetModules();
	return { updates: await import('$lib/desktop/updates'), upgrade: await import('$lib/desktop/upgrade.svelte') };
}

function deferred<T>() {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
	return { promise, resolve, reject };
}

beforeEach(() => {
	vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
	reports.messages = [];
	reports.exceptions = [];
	policy = { min_supported_version: '0.0.1', download_page_url: 'https://localhost:8443/desktop/download/' };
	window.localStorage.clear();
	host = {
		'plugin:updater|check': () => ({ rid: 7, version: '0.9.0', currentVersion: '0.5.2' }),
		'plugin:updater|download': () => 11,
		'plugin:updater|install': () => null,
		'plugin:process|restart': () => null,
		'plugin:resources|close': () => null,
		'plugin:dialog|message': () => 'Later',
		'plugin:opener|open_url': () => null
	};
	installFakeHost(window, (cmd: string, args: any) => {
		const fn = host[cmd];
		if (!fn) throw `Command ${cmd} not allowed by ACL`;
		return fn(args);
	});
	vi.stubGlobal(
		'fetch',
		vi.fn(async () => (policy ? new Response(JSON.stringify(policy), { status: 200 }) : new Response('', { status: 500 })))
	);
	vi.spyOn(console, 'log').mockImplementation(() => undefined);
	vi.spyOn(console, 'warn').mockImplementation(() => undefined);
	vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
	removeFakeHost(window);
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('runs', () => {
	it('triggers that meet make one run and one check', async () => {
		const { updates } = await load();
		const gate = deferred<unknown>();
		host['plugin:updater|check'] = () => gate.promise;
		const runs = [
			updates.checkForDesktopUpdate({ force: true }),
			updates.checkForDesktopUpdate({ minIntervalMs: 1 }),
			updates.runUpdateCheck()
		];
		await flush();
		gate.resolve(null);
		expect(await Promise.all(runs)).toEqual([false, false, false]);
		expect(calls('plugin:updater|check')).toHaveLength(1);
		expect(calls('plugin:updater|check')[0].args).toEqual({ timeout: 15000 });
	});

	it('a completed run blocks scheduled checks for the interval; force ignores it', async () => {
		const { updates } = await load();
		host['plugin:updater|check'] = () => null;
		await updates.checkForDesktopUpdate({ force: true });
		await updates.checkForDesktopUpdate({ minIntervalMs: 1800000 });
		expect(calls('plugin:updater|check')).toHaveLength(1);
		vi.setSystemTime(Date.now() + 1800001);
		await updates.checkForDesktopUpdate({ minIntervalMs: 1800000 });
		expect(calls('plugin:updater|check')).toHaveLength(2);
		await updates.checkForDesktopUpdate({ force: true });
		expect(calls('plugin:updater|check')).toHaveLength(3);
	});

	it('three failed attempts, 2 s and 10 s apart, then one report and a 5-minute back-off', async () => {
		const { updates } = await load();
		host['plugin:updater|check'] = () => {
			throw 'network down';
		};
		const run = updates.checkForDesktopUpdate({ force: true });
		await flush();
		expect(calls('plugin:updater|check')).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(1999);
		expect(calls('plugin:updater|check')).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(calls('plugin:updater|check')).toHaveLength(2);
		await vi.advanceTimersByTimeAsync(10000);
		expect(await run).toBe(false);
		expect(calls('plugin:updater|check')).toHaveLength(3);
		expect(reports.exceptions).toHaveLength(1);
		expect(reports.exceptions[0]).toMatchObject({ tags: { feature: 'desktop_updater' }, extra: { attempts: 3 } });
		await updates.checkForDesktopUpdate({ minIntervalMs: 7200000 });
		expect(calls('plugin:updater|check')).toHaveLength(3);
		vi.setSystemTime(Date.now() + 300001);
		void updates.checkForDesktopUpdate({ minIntervalMs: 7200000 });
		await flush();
		expect(calls('plugin:updater|check')).toHaveLength(4);
	});

	it('a capture that starts during the retry wait aborts the run: no further check, no failure recorded', async () => {
		const { updates } = await load();
		let capturing = false;
		host['plugin:updater|check'] = () => {
			throw 'flaky';
		};
		const run = updates.checkForDesktopUpdate({ force: true, canCheck: () => !capturing });
		await flush();
		capturing = true;
		await vi.advanceTimersByTimeAsync(2000);
		expect(await run).toBe(false);
		expect(calls('plugin:updater|check')).toHaveLength(1);
		expect(reports.exceptions).toHaveLength(0);
		capturing = false;
		void updates.checkForDesktopUpdate({ minIntervalMs: 1 });
		await flush();
		expect(calls('plugin:updater|check')).toHaveLength(2);
	});

	it('declining snoozes that version for 24 hours; a newer version is offered at once', async () => {
		const { updates } = await load();
		await updates.checkForDesktopUpdate({ force: true });
		const dialog = calls('plugin:dialog|message');
		expect(dialog).toHaveLength(1);
		expect(dialog[0].args).toMatchObject({
			message: 'A new version of Nuvra (0.9.0) is available.',
			title: 'Update available',
			kind: 'info',
			buttons: { OkCancelCustom: ['Install', 'Later'] }
		});
		expect(Number(window.localStorage.getItem('nuvra.desktop.update.snoozedUntil.0.9.0'))).toBe(Date.now() + 86400000);
		await updates.checkForDesktopUpdate({ force: true });
		expect(calls('plugin:dialog|message')).toHaveLength(1);
		host['plugin:updater|check'] = () => ({ rid: 8, version: '0.9.1' });
		await updates.checkForDesktopUpdate({ force: true });
		expect(calls('plugin:dialog|message')).toHaveLength(2);
		vi.setSystemTime(Date.now() + 86400001);
		host['plugin:updater|check'] = () => ({ rid: 9, version: '0.9.0' });
		await updates.checkForDesktopUpdate({ force: true });
		expect(calls('plugin:dialog|message')).toHaveLength(3);
	});

	it('accepting downloads, installs and relaunches', async () => {
		const { updates } = await load();
		host['plugin:dialog|message'] = () => 'Install';
		expect(await updates.checkForDesktopUpdate({ force: true })).toBe(true);
		expect(calls('plugin:updater|install')[0].args).toEqual({ rid: 7, bytesRid: 11 });
		expect(calls('plugin:process|restart')).toHaveLength(1);
		expect(calls('plugin:updater|download')[0].args.onEvent).toMatch(/^__CHANNEL__:\d+$/);
	});

	it.each([
		['declined', 'Later', () => true, [7]],
		['installed', 'Install', () => true, []],
		['install failed (the host spent the bytes)', 'Install', () => true, [7], 'disk full'],
		['a capture began during the download', 'Install', (downloaded: boolean) => !downloaded, [11, 7]]
	] as const)('every handle the run does not spend is released: %s', async (_what, answer, canCheck, closed, installError?: string) => {
		const { updates } = await load();
		let downloaded = false;
		host['plugin:dialog|message'] = (args) => (args.title === 'Update available' ? answer : 'Later');
		host['plugin:updater|download'] = () => ((downloaded = true), 11);
		if (installError)
			host['plugin:updater|install'] = () => {
				throw installError;
			};
		await updates.runUpdateCheck({ canCheck: () => canCheck(downloaded) });
		expect(calls('plugin:resources|close').map((c) => c.args.rid)).toEqual(closed);
	});

	it('a recommended prompt is not shown below the version floor: the upgrade page owns it', async () => {
		const { updates } = await load();
		policy = { min_supported_version: '99.0.0', download_page_url: 'https://localhost:8443/desktop/download/' };
		await updates.checkForDesktopUpdate({ force: true });
		expect(calls('plugin:dialog|message')).toHaveLength(0);
	});

	it('a required run during an open recommended dialog ends it with no install and no snooze', async () => {
		const { updates } = await load();
		const answer = deferred<string>();
		host['plugin:dialog|message'] = () => answer.promise;
		const recommended = updates.runUpdateCheck();
		await vi.waitFor(() => expect(calls('plugin:dialog|message')).toHaveLength(1));
		const required = updates.runUpdateCheck({ required: true });
		answer.resolve('Install');
		expect(await required).toBe(true);
		// The superseded run ends aborted at its guard after the dialog; only the required run installs.
		expect(await recommended).toBe(false);
		expect(calls('plugin:updater|install')).toHaveLength(1);
		expect(window.localStorage.getItem('nuvra.desktop.update.snoozedUntil.0.9.0')).toBeNull();
	});

	it.each([
		['with a length', 200, [0, 0.5, 1, null]],
		['without a length', null, [null, null, null, null]]
	])('download progress %s', async (_what, contentLength, expected) => {
		const { upgrade } = await load();
		const seen: (number | null)[] = [];
		host['plugin:updater|download'] = (args) => {
			const id = Number(String(args.onEvent).split(':')[1]);
			const send = (event: unknown) => {
				window.__fakeHostSend!(id, event);
				seen.push(upgrade.desktopUpgradeStore.downloadProgress);
			};
			send({ event: 'Started', data: { contentLength } });
			send({ event: 'Progress', data: { chunkLength: 100 } });
			send({ event: 'Progress', data: { chunkLength: 150 } });
			send({ event: 'Finished' });
			return 11;
		};
		await upgrade.desktopUpgradeStore.installUpdate();
		expect(seen).toEqual(expected);
	});

	it('a failed relaunch after a required install asks for a manual restart', async () => {
		const { upgrade } = await load();
		host['plugin:process|restart'] = () => {
			throw 'exec failed';
		};
		await upgrade.desktopUpgradeStore.installUpdate();
		expect(upgrade.desktopUpgradeStore.installedNeedsRestart).toBe(true);
		expect(upgrade.desktopUpgradeStore.checkFailed).toBe(false);
		expect(reports.exceptions[0].tags).toEqual({ feature: 'desktop_updater', action: 'relaunch_after_install' });
	});

	it('the upgrade page: no update is "no update", not a failure; three failed attempts are', async () => {
		const { upgrade, updates } = await load();
		host['plugin:updater|check'] = () => null;
		await upgrade.desktopUpgradeStore.installUpdate();
		expect(upgrade.desktopUpgradeStore.noUpdateAvailable).toBe(true);
		expect(upgrade.desktopUpgradeStore.checkFailed).toBe(false);
		host['plugin:updater|check'] = () => {
			throw 'down';
		};
		updates.resetUpdatesForTests();
		const run = upgrade.desktopUpgradeStore.installUpdate();
		expect(upgrade.desktopUpgradeStore.checking).toBe(true);
		void upgrade.desktopUpgradeStore.installUpdate(); // ignored while checking
		await vi.advanceTimersByTimeAsync(12000);
		await run;
		expect(upgrade.desktopUpgradeStore.checkFailed).toBe(true);
		expect(upgrade.desktopUpgradeStore.checking).toBe(false);
		expect(calls('plugin:updater|check')).toHaveLength(4);
	});
});

describe('upgrade redirects', () => {
	it('three 426 answers during a capture: deferred, one report; promoted when the capture ends', async () => {
		const { upgrade } = await load();
		const { goto } = await import('$app/navigation');
		const store = upgrade.desktopUpgradeStore;
		let capturing = true;
		const remove = store.setDeferralGuard(() => capturing);
		for (let i = 0; i < 3; i++) store.requestUpgradeRedirect({ currentVersion: '0.5.2', minSupportedVersion: '0.6.0', requestId: `r${i}` });
		expect(store.pendingRedirect).toBe(true);
		expect(reports.messages).toHaveLength(1);
		expect(reports.messages[0]).toMatchObject({
			message: 'Desktop upgrade required',
			level: 'warning',
			tags: { mode: 'deferred', request_id: 'r0' }
		});
		expect(goto).not.toHaveBeenCalled();
		capturing = false;
		store.promotePendingRedirect();
		expect(store.pendingRedirect).toBe(false);
		expect(goto).toHaveBeenCalledWith('/desktop-upgrade');
		remove();
		expect(store.shouldDeferRedirect()).toBe(false);
	});

	it('a refused download address falls back to the default and is reported', async () => {
		const { upgrade } = await load();
		upgrade.desktopUpgradeStore.requestUpgradeRedirect({ downloadPageUrl: 'https://evil.example/nuvra.dmg' });
		expect(upgrade.desktopUpgradeStore.downloadPageUrl).toBe('https://localhost:8443/desktop/download/');
		expect(reports.exceptions[0].tags).toEqual({ feature: 'desktop_upgrade_required', action: 'normalize_download_page_url' });
	});
});
