import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopBridge, type InstallLocationStatus } from '$lib/desktop/bridge';
import { Channel, DesktopHostMissingError, invoke, WINDOW_EVENTS } from '$lib/desktop/host';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

type Answer = (cmd: string, args: any) => unknown;
let answer: Answer;
const calls = () => window.__fakeHostCalls!.filter((c) => !c.cmd.startsWith('plugin:event|'));
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
	answer = () => null;
	installFakeHost(window, (cmd: string, args: any) => answer(cmd, args));
});
afterEach(() => removeFakeHost(window));

describe('host wire', () => {
	it('invoke sends the command with JSON arguments and resolves with the answer', async () => {
		answer = (cmd) => (cmd === 'get_install_location_status' ? { isSupported: true } : null);
		await expect(invoke('get_install_location_status')).resolves.toEqual({ isSupported: true });
		expect(calls()).toEqual([{ cmd: 'get_install_location_status', args: undefined, options: undefined }]);
	});

	it('invoke rejects with the command error value as sent', async () => {
		answer = () => {
			throw 'Install location is unavailable.';
		};
		await expect(invoke('get_install_location_status')).rejects.toBe('Install location is unavailable.');
	});

	it('a Channel travels as "__CHANNEL__:<id>" and delivers its messages', async () => {
		const got: unknown[] = [];
		const channel = new Channel<unknown>((n) => got.push(n));
		await invoke('dictation_start', { captureId: 'c1', onPcm: channel });
		const sent = calls()[0].args.onPcm as string;
		expect(sent).toMatch(/^__CHANNEL__:\d+$/);
		window.__fakeHostSend!(Number(sent.split(':')[1]), 7);
		expect(got).toEqual([7]);
	});

	it('without the host every wrapper rejects and nothing is emulated', async () => {
		removeFakeHost(window);
		await expect(invoke('get_install_location_status')).rejects.toBeInstanceOf(DesktopHostMissingError);
		await expect(desktopBridge.exitApp()).rejects.toBeInstanceOf(DesktopHostMissingError);
		await expect(desktopBridge.onWindowCloseRequested(() => {})).rejects.toBeInstanceOf(DesktopHostMissingError);
		expect(() => new Channel()).toThrow(DesktopHostMissingError);
	});
});

describe('plugin commands', () => {
	const cases: Array<{ name: string; run: () => Promise<unknown>; cmd: string; args: unknown }> = [
		{ name: 'exitApp defaults to code 0', run: () => desktopBridge.exitApp(), cmd: 'plugin:process|exit', args: { code: 0 } },
		{ name: 'exitApp with a code', run: () => desktopBridge.exitApp(3), cmd: 'plugin:process|exit', args: { code: 3 } },
		{
			name: 'openExternalUrl',
			run: () => desktopBridge.openExternalUrl('https://nuvra.example/x'),
			cmd: 'plugin:opener|open_url',
			args: { url: 'https://nuvra.example/x' }
		},
		{ name: 'destroyWindow', run: () => desktopBridge.destroyWindow(), cmd: 'plugin:window|destroy', args: { label: 'main' } },
		{
			name: 'getInstallLocationStatus',
			run: () => desktopBridge.getInstallLocationStatus(),
			cmd: 'get_install_location_status',
			args: undefined
		}
	];
	for (const c of cases)
		it(c.name, async () => {
			await c.run();
			expect(calls().map(({ cmd, args }) => ({ cmd, args }))).toEqual([{ cmd: c.cmd, args: c.args }]);
		});
});

describe('askDialog', () => {
	const cases: Array<{ name: string; options: any; reply: string; buttons: unknown; result: boolean }> = [
		{ name: 'no labels: Yes/No, Yes is true', options: {}, reply: 'Yes', buttons: 'YesNo', result: true },
		{ name: 'no labels: No is false', options: {}, reply: 'No', buttons: 'YesNo', result: false },
		{
			name: 'only okLabel: cancel reads No',
			options: { okLabel: 'Install' },
			reply: 'Install',
			buttons: { OkCancelCustom: ['Install', 'No'] },
			result: true
		},
		{
			name: 'only cancelLabel: OK reads Yes',
			options: { cancelLabel: 'Later' },
			reply: 'Later',
			buttons: { OkCancelCustom: ['Yes', 'Later'] },
			result: false
		},
		{
			name: 'both labels',
			options: { okLabel: 'Install', cancelLabel: 'Later', kind: 'info', title: 'Update available' },
			reply: 'Install',
			buttons: { OkCancelCustom: ['Install', 'Later'] },
			result: true
		}
	];
	for (const c of cases)
		it(c.name, async () => {
			answer = () => c.reply;
			await expect(desktopBridge.askDialog('Message', c.options)).resolves.toBe(c.result);
			const sent = calls()[0];
			expect(sent.cmd).toBe('plugin:dialog|message');
			expect(sent.args.buttons).toEqual(c.buttons);
			expect(sent.args.message).toBe('Message');
			if (c.options.title) expect(sent.args.title).toBe(c.options.title);
		});
});

describe('classifyInstallLocation', () => {
	const status = (s: Partial<InstallLocationStatus>): InstallLocationStatus => ({
		isSupported: false,
		isDebugBuild: false,
		platform: 'macos',
		currentExe: '/Applications/Nuvra.app/Contents/MacOS/nuvra',
		appPath: null,
		reasonCodes: [],
		...s
	});
	const cases: Array<[string, InstallLocationStatus, string]> = [
		['debug build wins over unsupported', status({ isDebugBuild: true, reasonCodes: ['macos_downloads'] }), 'debug_build'],
		['supported', status({ isSupported: true }), 'supported'],
		['first known code after an unknown one', status({ reasonCodes: ['mystery', 'macos_downloads', 'macos_trash'] }), 'macos_downloads'],
		['only unknown codes', status({ reasonCodes: ['mystery'] }), 'unsupported_other'],
		['no codes', status({}), 'unsupported_other'],
		['windows code', status({ platform: 'windows', reasonCodes: ['windows_temp'] }), 'windows_temp']
	];
	for (const [name, s, expected] of cases) it(name, () => expect(desktopBridge.classifyInstallLocation(s)).toBe(expected));
	it('needs no host', () => {
		removeFakeHost(window);
		expect(desktopBridge.classifyInstallLocation(status({ isSupported: true }))).toBe('supported');
	});
});

describe('window focus', () => {
	it('reports focus and blur and one call removes both listeners', async () => {
		const seen: boolean[] = [];
		const stop = await desktopBridge.onWindowFocusChanged((f) => seen.push(f));
		window.__fakeHostEmit!(WINDOW_EVENTS.focus);
		window.__fakeHostEmit!(WINDOW_EVENTS.blur);
		expect(seen).toEqual([true, false]);
		stop();
		await settle();
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.focus) + window.__fakeHostListenerCount!(WINDOW_EVENTS.blur)).toBe(0);
	});
});

describe('close dispatcher', () => {
	const destroys = () => calls().filter((c) => c.cmd === 'plugin:window|destroy').length;
	const requestClose = async () => {
		window.__fakeHostEmit!(WINDOW_EVENTS.closeRequested);
		await settle();
		await settle();
	};

	it('destroys once after every handler finished when none prevented', async () => {
		let slowDone = false;
		const stopA = await desktopBridge.onWindowCloseRequested(() => {});
		const stopB = await desktopBridge.onWindowCloseRequested(async () => {
			await settle();
			slowDone = true;
		});
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested)).toBe(1);
		window.__fakeHostEmit!(WINDOW_EVENTS.closeRequested);
		expect(destroys()).toBe(0);
		await settle();
		await settle();
		await settle();
		expect(slowDone).toBe(true);
		expect(destroys()).toBe(1);
		stopA();
		stopB();
	});

	it('an idle guard does not destroy the window while a busy one keeps it open', async () => {
		let resolveAsk!: () => void;
		const stopIdle = await desktopBridge.onWindowCloseRequested(() => {});
		const stopBusy = await desktopBridge.onWindowCloseRequested(async (event) => {
			event.preventDefault();
			await new Promise<void>((r) => (resolveAsk = r));
		});
		await requestClose();
		resolveAsk();
		await settle();
		expect(destroys()).toBe(0);
		stopIdle();
		stopBusy();
	});

	it('a failing guard keeps the window open and is logged', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const stop = await desktopBridge.onWindowCloseRequested(() => {
			throw new Error('flush failed');
		});
		await requestClose();
		expect(destroys()).toBe(0);
		expect(error).toHaveBeenCalledWith('Window close handler failed:', expect.any(Error));
		error.mockRestore();
		stop();
	});

	it('a failed destroy is logged, not thrown into the page', async () => {
		answer = (cmd) => {
			if (cmd === 'plugin:window|destroy') throw 'Command plugin:window|destroy not allowed by ACL';
			return null;
		};
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const stop = await desktopBridge.onWindowCloseRequested(() => {});
		await requestClose();
		await settle();
		expect(error).toHaveBeenCalledWith('Failed to close the window:', 'Command plugin:window|destroy not allowed by ACL');
		error.mockRestore();
		stop();
	});

	it('each request gets its own event', async () => {
		let n = 0;
		const stop = await desktopBridge.onWindowCloseRequested((event) => {
			if (n++ === 0) event.preventDefault();
		});
		await requestClose();
		expect(destroys()).toBe(0);
		await requestClose();
		expect(destroys()).toBe(1);
		stop();
	});

	it('the host listener goes away with the last handler, so the host closes by itself', async () => {
		const stopA = await desktopBridge.onWindowCloseRequested(() => {});
		const stopB = await desktopBridge.onWindowCloseRequested(() => {});
		stopA();
		stopA();
		await settle();
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested)).toBe(1);
		stopB();
		await settle();
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested)).toBe(0);
		const stopC = await desktopBridge.onWindowCloseRequested(() => {});
		expect(window.__fakeHostListenerCount!(WINDOW_EVENTS.closeRequested)).toBe(1);
		stopC();
	});
});
