import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { AudioLevelMeter } from '$lib/components/ui/level-meter';
import { liveClock, pageVisibility } from '$lib/recording/shared/capture';

// The document's visibility as the browser reports it, switched by the test.
let visibility: DocumentVisibilityState = 'visible';
function setVisibility(state: DocumentVisibilityState) {
	visibility = state;
	document.dispatchEvent(new Event('visibilitychange'));
	flushSync();
}

beforeEach(() => {
	Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
	setVisibility('visible');
	void pageVisibility.visible; // listening from here on
});

afterEach(() => {
	document.body.innerHTML = '';
	vi.useRealTimers();
});

describe('what the capture screens draw holds still while the page is hidden', () => {
	it('the level meter shows the level while visible, keeps its picture while hidden, and catches up when shown', () => {
		const props = $state({ rawRms: 0.1 as number | null });
		const meter = mount(AudioLevelMeter, {
			target: document.body,
			props: {
				ariaLabel: 'Level',
				get rawRms() {
					return props.rawRms;
				}
			}
		});
		flushSync();
		const value = () => document.querySelector('[role="meter"]')!.getAttribute('aria-valuenow');
		const bar = () => (document.querySelector('[role="meter"] > div') as HTMLElement).style.transform;
		expect([value(), bar()]).toEqual(['67', 'scaleX(0.6666666666666666)']);

		setVisibility('hidden');
		for (const rawRms of [1, 0.001, null, 0.5]) {
			props.rawRms = rawRms;
			flushSync();
			expect([value(), bar()], `level ${rawRms} while hidden`).toEqual(['67', 'scaleX(0.6666666666666666)']);
		}
		setVisibility('visible');
		expect(value()).toBe('90'); // 0.5: −6 dBFS
		props.rawRms = null;
		flushSync();
		expect([value(), bar()]).toEqual(['0', 'scaleX(0)']);
		unmount(meter);
	});

	it('a live clock ticks while running and visible, runs no timer otherwise, and catches up when it resumes', () => {
		vi.useFakeTimers();
		let now = 0;
		const running = $state({ value: true });
		let clock!: { readonly now: number };
		const cleanup = $effect.root(() => {
			clock = liveClock(
				() => running.value,
				() => now,
				1_000
			);
		});
		flushSync();
		const advance = (ms: number) => {
			now += ms;
			vi.advanceTimersByTime(ms);
			flushSync();
		};
		advance(2_000);
		expect(clock.now).toBe(2_000);

		setVisibility('hidden');
		expect(vi.getTimerCount()).toBe(0);
		advance(5_000);
		expect(clock.now).toBe(2_000);
		setVisibility('visible');
		expect(clock.now).toBe(7_000);
		advance(1_000);
		expect(clock.now).toBe(8_000);

		running.value = false;
		flushSync();
		expect(vi.getTimerCount()).toBe(0);
		advance(3_000);
		expect(clock.now).toBe(8_000);
		running.value = true;
		flushSync();
		expect(clock.now).toBe(11_000);
		cleanup();
		expect(vi.getTimerCount()).toBe(0);
	});
});
