import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CloseRequestedEvent } from '$lib/desktop/bridge';
import { createDictationCloseHandler, CLOSE_FLUSH_TIMEOUT_MS } from '$lib/dictation/close-guard';
import { setNativeDictationActive } from '$lib/dictation/native-activity';

const texts = () => ({ title: 'Leave dictation?', message: 'm', confirmLabel: 'Leave and discard', cancelLabel: 'Stay' });

function guard(options: { active?: boolean; answer?: Promise<boolean>; flush?: Promise<unknown> } = {}) {
	const log: string[] = [];
	let active = options.active ?? true;
	const handler = createDictationCloseHandler(
		{
			isActive: () => active,
			cancel: () => {
				log.push('cancel');
				active = false;
			},
			flushNotes: () => (log.push('flush'), options.flush ?? Promise.resolve(true)),
			texts,
			ask: vi.fn(() => (log.push('ask'), options.answer ?? Promise.resolve(true))),
			setNativeActive: async (a) => void log.push(`native:${a}`),
			destroyWindow: async () => void log.push('destroy')
		},
		() => false
	);
	return { handler, log };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('dictation close guard', () => {
	it('without a dictation the window closes normally', async () => {
		const { handler, log } = guard({ active: false });
		const event = new CloseRequestedEvent();
		await handler(event);
		expect(event.defaultPrevented).toBe(false);
		expect(log).toEqual([]);
	});

	it('asks once even when the close is requested again while it asks; confirming cancels, flushes, clears the flag, closes', async () => {
		let answer!: (v: boolean) => void;
		const { handler, log } = guard({ answer: new Promise((r) => (answer = r)) });
		const first = new CloseRequestedEvent();
		const asking = handler(first);
		const second = new CloseRequestedEvent();
		await handler(second);
		expect(first.defaultPrevented && second.defaultPrevented).toBe(true);
		answer(true);
		await asking;
		expect(log).toEqual(['ask', 'cancel', 'flush', 'native:false', 'destroy']);
	});

	it('a refusal keeps the window and the dictation', async () => {
		const { handler, log } = guard({ answer: Promise.resolve(false) });
		await handler(new CloseRequestedEvent());
		expect(log).toEqual(['ask']);
	});

	it('closes even when the notes flush hangs, after 10 s', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const { handler, log } = guard({ flush: new Promise(() => {}) });
		const closing = handler(new CloseRequestedEvent());
		await vi.advanceTimersByTimeAsync(CLOSE_FLUSH_TIMEOUT_MS - 1);
		expect(log).not.toContain('destroy');
		await vi.advanceTimersByTimeAsync(1);
		await closing;
		expect(log.slice(-2)).toEqual(['native:false', 'destroy']);
		expect(warn).toHaveBeenCalledWith('[dictation] notes close flush timed out');
		warn.mockRestore();
	});
});

describe('native activity flag', () => {
	it('reaches the native side in call order, a failed call not breaking the chain', async () => {
		vi.useRealTimers();
		const seen: boolean[] = [];
		const call = async (active: boolean) => {
			await new Promise((r) => setTimeout(r, active ? 20 : 1));
			seen.push(active);
			if (active) throw 'lock';
		};
		const first = setNativeDictationActive(true, call);
		const second = setNativeDictationActive(false, call);
		await expect(first).rejects.toBe('lock');
		await second;
		expect(seen).toEqual([true, false]);
	});
});
