import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	confirmUnsavedNavigation,
	registerUnsavedChangesGuard,
	setNavigationRepeater,
	type GuardedNavigation
} from '$lib/desktop/unsaved-changes';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

const descriptor = { title: 'Unsaved changes', message: 'Leave?', confirmLabel: 'Leave', cancelLabel: 'Stay' };
const nav = (href: string, routed = true): GuardedNavigation => ({ to: { url: new URL(href), route: { id: routed ? '/x' : null } } });
const settle = () => new Promise((r) => setTimeout(r, 0));
const microtask = () => Promise.resolve();

let navigated: string[];
let loaded: string[];
beforeEach(() => {
	navigated = [];
	loaded = [];
	setNavigationRepeater({ clientNavigate: (u) => void navigated.push(u.href), loadPage: (u) => void loaded.push(u.href) });
});
afterEach(() => removeFakeHost(window));

describe('desktop', () => {
	let reply: string;
	beforeEach(() => {
		reply = 'Leave';
		installFakeHost(window, () => reply);
	});

	it('cancels at once, asks natively, then repeats the navigation that passes once', async () => {
		const target = nav('http://localhost/patients');
		expect(confirmUnsavedNavigation(target, descriptor)).toBe(false);
		await settle();
		const ask = window.__fakeHostCalls!.find((c) => c.cmd === 'plugin:dialog|message')!;
		expect(ask.args).toMatchObject({
			message: 'Leave?',
			title: 'Unsaved changes',
			kind: 'warning',
			buttons: { OkCancelCustom: ['Leave', 'Stay'] }
		});
		expect(navigated).toEqual(['http://localhost/patients']);
	});

	it('the repeated navigation passes the guard once; a later one asks again', async () => {
		let guardAnswer: boolean | undefined;
		setNavigationRepeater({
			clientNavigate: (u) => {
				guardAnswer = confirmUnsavedNavigation(nav(u.href), descriptor);
			},
			loadPage: () => {}
		});
		confirmUnsavedNavigation(nav('http://localhost/a'), descriptor);
		await settle();
		expect(guardAnswer).toBe(true);
		await microtask();
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(false);
	});

	it('loads the page when the target has no client route', async () => {
		confirmUnsavedNavigation(nav('http://localhost/elsewhere', false), descriptor);
		await settle();
		expect(loaded).toEqual(['http://localhost/elsewhere']);
		expect(navigated).toEqual([]);
	});

	it('declining keeps the page; only one dialog is open at a time', async () => {
		reply = 'Stay';
		confirmUnsavedNavigation(nav('http://localhost/a'), descriptor);
		confirmUnsavedNavigation(nav('http://localhost/b'), descriptor);
		await settle();
		expect(window.__fakeHostCalls!.filter((c) => c.cmd === 'plugin:dialog|message')).toHaveLength(1);
		expect(navigated).toEqual([]);
	});

	it("a registered provider's descriptor replaces the caller's", async () => {
		const remove = registerUnsavedChangesGuard(() => ({ ...descriptor, message: 'Notes are not saved.' }));
		confirmUnsavedNavigation(nav('http://localhost/a'), descriptor);
		await settle();
		expect(window.__fakeHostCalls!.find((c) => c.cmd === 'plugin:dialog|message')!.args.message).toBe('Notes are not saved.');
		remove();
	});

	it('a failed dialog leaves the navigation cancelled and is logged', async () => {
		removeFakeHost(window);
		installFakeHost(window, () => {
			throw 'dialog failed';
		});
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(false);
		await settle();
		expect(error).toHaveBeenCalledWith('Unsaved navigation confirmation failed:', 'dialog failed');
		expect(navigated).toEqual([]);
		error.mockRestore();
		// The open flag was cleared: the next navigation asks again.
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(false);
	});
});

describe('browser', () => {
	it('asks confirm once for all guards of one navigation', async () => {
		const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(true);
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(true);
		expect(confirm).toHaveBeenCalledTimes(1);
		expect(confirm).toHaveBeenCalledWith('Leave?');
		await microtask();
		confirm.mockReturnValue(false);
		expect(confirmUnsavedNavigation(nav('http://localhost/a'), descriptor)).toBe(false);
		expect(confirm).toHaveBeenCalledTimes(2);
		confirm.mockRestore();
	});
});
