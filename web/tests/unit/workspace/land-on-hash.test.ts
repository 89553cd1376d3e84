// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { landOnHash } from '$lib/workspace/land-on-hash';

afterEach(() => {
	document.body.innerHTML = '';
	window.location.hash = '';
});

describe('landing on a fragment whose target comes with the data', () => {
	it('scrolls to and focuses the target once it exists, and does nothing without one', async () => {
		window.location.hash = '#practice-language';
		expect(await landOnHash()).toBe(false);
		document.body.innerHTML = '<button id="practice-language">x</button>';
		const target = document.getElementById('practice-language')!;
		const scrolled = vi.fn();
		target.scrollIntoView = scrolled;
		expect(await landOnHash()).toBe(true);
		expect(scrolled).toHaveBeenCalledOnce();
		expect(document.activeElement).toBe(target);
		window.location.hash = '';
		expect(await landOnHash()).toBe(false);
	});
});
