import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { announce, LiveAnnouncement } from '$lib/components/ui/announcer';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

afterEach(() => {
	removeFakeHost(window);
	document.body.innerHTML = '';
	vi.restoreAllMocks();
});

const announced = () => (window.__fakeHostCalls ?? []).filter((c) => c.cmd === 'plugin:accessibility|announce').map((c) => c.args);
const settled = () => new Promise((r) => setTimeout(r, 0));

describe('what a screen reader hears of a change', () => {
	it('the region says each new text, and the desktop host is asked to say it too; the text it mounts with and blanks are not said', async () => {
		installFakeHost(window);
		const props = $state({ text: 'Recording' });
		const region = mount(LiveAnnouncement, {
			target: document.body,
			props: {
				'data-testid': 'live',
				get text() {
					return props.text;
				}
			}
		});
		flushSync();
		const element = document.querySelector('[data-testid="live"]')!;
		expect([element.getAttribute('role'), element.getAttribute('aria-live'), element.className]).toEqual(['status', 'polite', 'sr-only']);
		expect(element.textContent).toBe('Recording');
		for (const text of ['Capture started.', 'Capture started.', '', 'Capture stopped.', 'Capture démarrée.']) {
			props.text = text;
			flushSync();
			expect(element.textContent).toBe(text);
		}
		expect(announced()).toEqual([{ text: 'Capture started.' }, { text: 'Capture stopped.' }, { text: 'Capture démarrée.' }]);
		unmount(region);
	});

	it('a visible region keeps its own classes', () => {
		mount(LiveAnnouncement, { target: document.body, props: { text: 'Stopping…', visible: true, class: 'font-medium' } });
		flushSync();
		expect(document.querySelector('[role="status"]')!.className).toBe('font-medium');
	});

	it('outside the desktop nothing is asked; a host that fails is logged without the text', async () => {
		expect(() => announce('Capture started for Jane Doe.')).not.toThrow();
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		installFakeHost(window, () => {
			throw 'this accessibility toolkit has no announcements';
		});
		announce('  Capture started for Jane Doe.  ');
		await settled();
		await settled();
		expect(announced()).toEqual([{ text: 'Capture started for Jane Doe.' }]);
		expect(warn).toHaveBeenCalledTimes(1);
		expect(JSON.stringify(warn.mock.calls)).not.toContain('Jane');
	});
});
