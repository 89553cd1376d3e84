import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toasts = vi.hoisted(() => [] as Array<{ text: string; id?: string }>);
vi.mock('$lib/components/ui/sonner', () => ({
	toast: { error: (text: string, options?: { id?: string }) => toasts.push({ text, id: options?.id }) }
}));

import { AutosaveController } from '$lib/editor/autosave-controller.svelte';
import { AutoSaveSession } from '$lib/editor/autosave-session';
import { makeExportSaveScope } from '$lib/editor/export-save-scope';
import { shortenText } from '$lib/editor/text';

type Reply = { error?: unknown } | undefined;
const ok: Reply = {};
const failed: Reply = { error: { code: 'server_error' } };

// A save function whose calls the test answers one by one.
function scriptedSave() {
	const calls: Array<{ content: string; resolve: (r: Reply) => void; reject: (e: unknown) => void }> = [];
	const fn = vi.fn((content: string) => new Promise<Reply>((resolve, reject) => calls.push({ content, resolve, reject })));
	return { fn, calls };
}

beforeEach(() => {
	vi.useFakeTimers();
	toasts.length = 0;
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('AutosaveController', () => {
	it('runs one save at a time; success flashes "saved" for savedFlashMs, then idle', async () => {
		const c = new AutosaveController({ savedFlashMs: 2000 });
		let finish!: (r: Reply) => void;
		const first = c.run(() => new Promise<Reply>((r) => (finish = r)));
		expect(c.status).toBe('saving');
		expect(await c.run(async () => ok)).toBe(false);
		finish(ok);
		expect(await first).toBe(true);
		expect(c.status).toBe('saved');
		vi.advanceTimersByTime(1999);
		expect(c.status).toBe('saved');
		vi.advanceTimersByTime(1);
		expect(c.status).toBe('idle');
		const defaults = new AutosaveController();
		await defaults.run(async () => ok);
		vi.advanceTimersByTime(1500);
		expect(defaults.status).toBe('idle');
	});

	it.each([
		['an error result', async () => failed, 'AutoSave API error:'],
		['a response that is not ok', async () => ({ response: { ok: false } }), 'AutoSave API error:'],
		['a thrown failure', async () => Promise.reject(new Error('offline')), 'AutoSave network error:']
	])('%s: status error, the one toast "autosave-error", false', async (_name, call, logged) => {
		const c = new AutosaveController();
		expect(await c.run(call as () => Promise<Reply>)).toBe(false);
		expect(await c.run(call as () => Promise<Reply>)).toBe(false);
		expect(c.status).toBe('error');
		expect(toasts).toEqual([
			{ text: 'Failed to save. Please try again.', id: 'autosave-error' },
			{ text: 'Failed to save. Please try again.', id: 'autosave-error' }
		]);
		expect(console.error).toHaveBeenCalledWith(logged, expect.anything());
	});

	it('pending and uncommitted states; nothing changes after destroy', async () => {
		const c = new AutosaveController();
		c.markPending();
		expect(c.status).toBe('pending');
		c.clearPending();
		expect(c.status).toBe('idle');
		await c.run(async () => failed);
		c.clearPending();
		expect(c.status).toBe('error');
		c.clearUncommitted();
		expect(c.status).toBe('idle');
		c.destroy();
		c.markPending();
		await c.run(async () => ok);
		expect(c.status).toBe('idle');
	});
});

describe('AutoSaveSession', () => {
	function make(options: { initialContent?: string; readonly?: boolean } = {}) {
		const save = scriptedSave();
		const saved: string[] = [];
		let readonly = options.readonly ?? false;
		const controller = new AutosaveController({ savedFlashMs: 2000 });
		const session = new AutoSaveSession({
			initialContent: options.initialContent ?? 'start',
			saveFunction: save.fn,
			onSaved: (c) => saved.push(c),
			isReadonly: () => readonly,
			controller
		});
		return { session, save, saved, controller, setReadonly: (v: boolean) => (readonly = v) };
	}
	const flush = () => vi.advanceTimersByTimeAsync(0);

	it('continuous typing saves once, 500 ms after the last change', async () => {
		const { session, save, controller } = make();
		for (const text of ['s', 'st', 'sta', 'star']) {
			session.change(text);
			vi.advanceTimersByTime(400);
		}
		expect(save.fn).not.toHaveBeenCalled();
		expect(controller.status).toBe('pending');
		expect(session.hasUnsavedChanges).toBe(true);
		vi.advanceTimersByTime(100);
		expect(save.calls.map((c) => c.content)).toEqual(['star']);
		save.calls[0].resolve(ok);
		await flush();
		expect(session.lastSaved).toBe('star');
		expect(session.hasUnsavedChanges).toBe(false);
	});

	it('a change during a save gives exactly one follow-up save with the newest text', async () => {
		const { session, save, saved } = make();
		session.change('one');
		vi.advanceTimersByTime(500);
		session.change('one two');
		session.change('one two three');
		vi.advanceTimersByTime(2000);
		expect(save.calls).toHaveLength(1);
		save.calls[0].resolve(ok);
		await flush();
		vi.advanceTimersByTime(500);
		expect(save.calls.map((c) => c.content)).toEqual(['one', 'one two three']);
		save.calls[1].resolve(ok);
		await flush();
		expect(saved).toEqual(['one', 'one two three']);
	});

	it('going back to the saved text cancels the pending save and returns to idle', () => {
		const { session, save, controller } = make();
		session.change('started');
		session.change('start');
		vi.advanceTimersByTime(1000);
		expect(save.fn).not.toHaveBeenCalled();
		expect(controller.status).toBe('idle');
		expect(session.hasUnsavedChanges).toBe(false);
	});

	it('a failed save stays unsaved with status error; Retry saves now; the online event schedules', async () => {
		const { session, save, controller } = make();
		session.change('x');
		vi.advanceTimersByTime(500);
		save.calls[0].resolve(failed);
		await flush();
		expect(controller.status).toBe('error');
		expect(session.hasUnsavedChanges).toBe(true);
		session.retry();
		expect(save.calls).toHaveLength(2);
		save.calls[1].reject(new Error('offline'));
		await flush();
		session.online();
		expect(controller.status).toBe('pending');
		vi.advanceTimersByTime(500);
		expect(save.calls).toHaveLength(3);
		save.calls[2].resolve(ok);
		await flush();
		expect(controller.status).toBe('saved');
		session.retry();
		expect(save.calls).toHaveLength(3);
	});

	it('export flush: saves what is unsaved and is true; with a failing service false', async () => {
		const { session, save } = make();
		session.change('draft');
		const flushed = session.exportFlush();
		await flush();
		expect(save.calls.map((c) => c.content)).toEqual(['draft']);
		save.calls[0].resolve(ok);
		expect(await flushed).toBe(true);
		expect(await session.exportFlush()).toBe(true);
		session.change('draft 2');
		const failing = session.exportFlush();
		await flush();
		save.calls[1].resolve(failed);
		expect(await failing).toBe(false);
	});

	it('export flush waits for the save in flight and then saves the newer text', async () => {
		const { session, save } = make();
		session.change('a');
		vi.advanceTimersByTime(500);
		session.change('ab');
		const flushed = session.exportFlush();
		save.calls[0].resolve(ok);
		await flush();
		expect(save.calls.map((c) => c.content)).toEqual(['a', 'ab']);
		save.calls[1].resolve(ok);
		expect(await flushed).toBe(true);
		expect(session.lastSaved).toBe('ab');
	});

	it('read-only: never saves, the flush of an unsaved change is false', async () => {
		const { session, save, setReadonly } = make();
		session.change('typed');
		setReadonly(true);
		vi.advanceTimersByTime(1000);
		expect(save.fn).not.toHaveBeenCalled();
		expect(await session.exportFlush()).toBe(false);
		await session.destroy();
		expect(save.fn).not.toHaveBeenCalled();
	});

	it('destroy: the last change is saved in the background, after the save in flight, with no status', async () => {
		const { session, save, controller } = make();
		session.change('one');
		vi.advanceTimersByTime(500);
		session.change('one two');
		const done = session.destroy();
		expect(save.calls).toHaveLength(1);
		save.calls[0].resolve(ok);
		await flush();
		expect(save.calls.map((c) => c.content)).toEqual(['one', 'one two']);
		save.calls[1].resolve(failed);
		await done;
		expect(console.error).toHaveBeenCalledWith('AutoSave final flush API error:', { code: 'server_error' });
		// A destroyed controller's status no longer moves.
		expect(controller.status).toBe('saving');
		vi.advanceTimersByTime(5000);
		expect(save.calls).toHaveLength(2);
	});

	it('dictation flush waits for the running save, then saves once more when needed', async () => {
		const { session, save } = make();
		session.change('spoken');
		vi.advanceTimersByTime(500);
		session.change('spoken words');
		const flushed = session.dictationFlush();
		save.calls[0].resolve(ok);
		await flush();
		expect(save.calls.map((c) => c.content)).toEqual(['spoken', 'spoken words']);
		save.calls[1].resolve(ok);
		expect(await flushed).toBe(true);
	});

	it("the editor's own form of the saved text is the baseline: normalising never saves", () => {
		const { session, save } = make({ initialContent: '* a\n\n__b__' });
		session.adoptEditorForm('* a\n\n__b__', '- a\n\n**b**');
		session.change('- a\n\n**b**');
		vi.advanceTimersByTime(1000);
		expect(save.fn).not.toHaveBeenCalled();
		expect(session.hasUnsavedChanges).toBe(false);
		// Once the user has edited, a late form is not taken.
		session.change('- a\n\n**b** c');
		session.adoptEditorForm('- a\n\n**b**', 'x');
		expect(session.current).toBe('- a\n\n**b** c');
	});

	it('a refreshed saved text replaces the content only while nothing is unsaved', async () => {
		const { session, save } = make();
		expect(session.adoptSavedText('from the service')).toBe(true);
		expect(session.current).toBe('from the service');
		session.change('mine');
		expect(session.adoptSavedText('newer from the service')).toBe(false);
		expect(session.current).toBe('mine');
		vi.advanceTimersByTime(500);
		save.calls[0].resolve(ok);
		await flush();
		expect(session.adoptSavedText('newer from the service')).toBe(true);
	});
});

describe('export save scope', () => {
	it('flushes every registered editor at once; true only when all are', async () => {
		const scope = makeExportSaveScope();
		expect(await scope.flush()).toBe(true);
		const started: string[] = [];
		let finishA!: (v: boolean) => void;
		const a = () => new Promise<boolean>((r) => (started.push('a'), (finishA = r)));
		const b = async () => (started.push('b'), true);
		const stopA = scope.register(a);
		scope.register(b);
		const result = scope.flush();
		expect(started).toEqual(['a', 'b']);
		finishA(false);
		expect(await result).toBe(false);
		stopA();
		expect(await scope.flush()).toBe(true);
		scope.register(async () => {
			throw new Error('broken');
		});
		expect(await scope.flush()).toBe(false);
	});
});

describe('shortenText', () => {
	it.each([
		['Session with Camille', 0, '…'],
		['Session with Camille', -3, '…'],
		['Short', 10, 'Short'],
		['Exactly ten', 11, 'Exactly ten'],
		['Session with Camille', 8, 'Session…'],
		['Séance  du lundi', 7, 'Séance…'],
		['😀😀😀', 2, '😀😀…']
	])('%j cut to %i gives %j', (text, limit, expected) => {
		expect(shortenText(text, limit)).toBe(expected);
	});
});
