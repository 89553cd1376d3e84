import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SaveOutcome } from '$lib/workspace/practice/api';
import { PracticeSave, type Refusal } from '$lib/workspace/practice/practice-save.svelte';

const navigation = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock('$app/navigation', () => ({
	goto: vi.fn(async (to: string) => void navigation.calls.push(`goto ${to}`)),
	invalidateAll: vi.fn(async () => void navigation.calls.push('invalidate'))
}));
vi.mock('$lib/components/ui/sonner', () => ({ toast: { success: (text: string) => void navigation.calls.push(`toast ${text}`) } }));

const FAILED = 'The save failed.';
const newSave = () => new PracticeSave(() => FAILED, 'Failed to save the test form:');
const refusal = (fields: string[], code = 'validation_error'): SaveOutcome<string> => ({
	ok: false,
	code,
	fieldErrors: fields.map((field) => ({ field, message: `bad ${field}` }))
});

afterEach(() => {
	navigation.calls = [];
	vi.restoreAllMocks();
});

describe('practice save', () => {
	it.each([
		{
			name: 'saved',
			answer: { ok: true, data: 'fresh' } as SaveOutcome<string>,
			handles: false,
			saved: ['fresh'],
			refused: [],
			failure: null
		},
		{ name: 'refused and dealt with', answer: refusal(['first_name']), handles: true, saved: [], refused: [['first_name']], failure: null },
		{
			name: 'refused and not dealt with',
			answer: refusal(['unknown']),
			handles: false,
			saved: [],
			refused: [['unknown']],
			failure: FAILED
		},
		{ name: 'refused without field errors', answer: refusal([], 'server_error'), handles: false, saved: [], refused: [[]], failure: FAILED }
	])(
		'$name: the right ending runs and the failure line shows only when nothing dealt with it',
		async ({ answer, handles, saved, refused, failure }) => {
			const save = newSave();
			save.failure = 'from before';
			save.fieldErrors = [{ field: 'old', message: 'old error' }];
			const seen = { saved: [] as string[], refused: [] as string[][], busyInside: [] as boolean[] };
			await save.run(async () => answer, {
				saved: (data) => void seen.saved.push(data),
				refused: (r: Refusal) => {
					seen.busyInside.push(save.busy);
					seen.refused.push(r.fieldErrors.map((e) => e.field));
					// What the last attempt showed is gone before the endings run.
					expect(save.fieldErrors).toEqual([]);
					return handles;
				}
			});
			expect(seen.saved).toEqual(saved);
			expect(seen.refused).toEqual(refused);
			expect(seen.busyInside.every(Boolean)).toBe(true);
			expect(save.failure).toBe(failure);
			expect(save.busy).toBe(false);
		}
	);

	it('a thrown send or ending shows the failure line, logs the error and frees the form', async () => {
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		for (const [send, saved] of [
			[async () => Promise.reject(new Error('offline')), () => {}],
			[async () => ({ ok: true, data: 'x' }) as SaveOutcome<string>, async () => Promise.reject(new Error('navigation failed'))]
		] as const) {
			const save = newSave();
			await save.run(send, { saved, refused: () => true });
			expect(save.failure).toBe(FAILED);
			expect(save.busy).toBe(false);
		}
		expect(logged.mock.calls.map((c) => [c[0], (c[1] as Error).message])).toEqual([
			['Failed to save the test form:', 'offline'],
			['Failed to save the test form:', 'navigation failed']
		]);
	});

	it('a second save while one is on its way sends nothing', async () => {
		const save = newSave();
		let release!: (outcome: SaveOutcome<string>) => void;
		const send = vi.fn(() => new Promise<SaveOutcome<string>>((resolve) => (release = resolve)));
		const endings = { saved: vi.fn(), refused: () => true };
		const first = save.run(send, endings);
		expect(save.busy).toBe(true);
		await save.run(send, endings);
		expect(send).toHaveBeenCalledTimes(1);
		release({ ok: true, data: 'done' });
		await first;
		expect(endings.saved).toHaveBeenCalledTimes(1);
		// Once done, the next save goes out.
		const next = save.run(send, endings);
		expect(send).toHaveBeenCalledTimes(2);
		release({ ok: true, data: 'again' });
		await next;
		expect(endings.saved).toHaveBeenLastCalledWith('again');
	});

	it('errorFor reads the stored field errors; asking for the documents again frees the form meanwhile', async () => {
		const save = newSave();
		let busyDuringPreview: boolean | null = null;
		await save.run(async () => refusal(['legal_acceptance_token', 'practice_language']), {
			saved: () => {},
			async refused(r) {
				save.fieldErrors = r.fieldErrors;
				await save.previewAgain({ request: async () => void (busyDuringPreview = save.busy) });
				return true;
			}
		});
		expect(busyDuringPreview).toBe(false);
		expect(save.errorFor('practice_language')).toBe('bad practice_language');
		expect(save.errorFor('first_name')).toBeNull();
		expect(save.failure).toBeNull();
	});

	it.each([
		{
			name: 'taken',
			answer: { ok: true, data: 'fresh' } as SaveOutcome<string>,
			placed: true,
			calls: ['adopt fresh', 'invalidate', 'toast Saved.', 'goto /settings'],
			failure: null
		},
		{
			name: 'a stale acceptance',
			answer: refusal(['legal_acceptance_token']),
			placed: true,
			calls: ['preview (busy: false)', 'place stale'],
			failure: null
		},
		{ name: 'field errors the editor places', answer: refusal(['practice_language']), placed: true, calls: ['place'], failure: null },
		{ name: 'field errors the editor cannot place', answer: refusal(['unknown']), placed: false, calls: ['place'], failure: FAILED },
		{ name: 'a refusal without field errors', answer: refusal([], 'server_error'), placed: true, calls: [], failure: FAILED }
	])('a settings editor save, $name', async ({ answer, placed, calls, failure }) => {
		const save = newSave();
		await save.editSettings(async () => answer, {
			adopt: (data) => void navigation.calls.push(`adopt ${data}`),
			savedText: () => 'Saved.',
			flow: { request: async () => void navigation.calls.push(`preview (busy: ${save.busy})`) },
			place: (stale) => {
				navigation.calls.push(stale ? 'place stale' : 'place');
				return placed;
			}
		});
		expect(navigation.calls).toEqual(calls);
		expect(save.failure).toBe(failure);
		expect(save.fieldErrors.map((e) => e.field)).toEqual(answer.ok ? [] : answer.fieldErrors.map((e) => e.field));
	});

	it('back to the settings: fresh data first, then the toast, then the overview', async () => {
		const { backToSettings } = await import('$lib/workspace/practice/practice-save.svelte');
		await backToSettings('Saved.');
		expect(navigation.calls).toEqual(['invalidate', 'toast Saved.', 'goto /settings']);
	});
});
