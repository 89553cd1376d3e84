import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DictationPreferences, instructionsLength } from '$lib/dictation/preferences.svelte';
import { InstructionsEditor, ModeSetting } from '$lib/dictation/settings/dictation-settings.svelte';

const DEFAULT = 'Use short paragraphs.';

// A PATCH /api/accounts/me/ that answers like the service, and can be slowed down or fail.
function service(initial: Record<string, unknown> = {}) {
	const account: Record<string, unknown> = {
		dictation_mode: 'deferred_formatted',
		dictation_formatting_instructions: '',
		dictation_default_formatting_instructions: DEFAULT,
		...initial
	};
	const bodies: Record<string, unknown>[] = [];
	let gate: Promise<void> | null = null;
	let failNext = false;
	const client = {
		PATCH: vi.fn(async (_path: string, { body }: { body: Record<string, unknown> }) => {
			bodies.push(body);
			if (gate) await gate;
			if (failNext) {
				failNext = false;
				return { error: { code: 'server_error' } };
			}
			Object.assign(account, body);
			return { data: { ...account } };
		})
	};
	const prefs = new DictationPreferences(() => client as never);
	prefs.hydrate(account);
	return {
		prefs,
		bodies,
		hold() {
			let open!: () => void;
			gate = new Promise((r) => (open = r));
			return () => {
				gate = null;
				open();
			};
		},
		failNext: () => (failNext = true)
	};
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('dictation preferences', () => {
	it('hydrates from the account and derives the effective instructions', () => {
		const { prefs } = service({ dictation_formatting_instructions: '' });
		expect(prefs.mode).toBe('deferred_formatted');
		expect(prefs.effectiveFormattingInstructions).toBe(DEFAULT);
		prefs.hydrate({ dictation_mode: 'nonsense', dictation_formatting_instructions: 'Mine.' });
		expect(prefs.mode).toBeNull();
		expect(prefs.effectiveFormattingInstructions).toBe('Mine.');
	});

	it('counts code points of the trimmed text', () => {
		expect(instructionsLength('  😀é  ')).toBe(2);
	});
});

describe('mode setting', () => {
	it('saves another mode and sends nothing for the same one', async () => {
		const s = service();
		const mode = new ModeSetting(s.prefs);
		await mode.choose('deferred_formatted');
		expect(s.bodies).toEqual([]);
		await mode.choose('live_raw');
		expect(s.bodies).toEqual([{ dictation_mode: 'live_raw' }]);
		expect(s.prefs.mode).toBe('live_raw');
		expect(mode.status.status).toBe('saved');
	});

	it('a failed change keeps the previous mode and shows preference_failed', async () => {
		const s = service();
		const mode = new ModeSetting(s.prefs);
		s.failNext();
		await mode.choose('live_raw');
		expect(s.prefs.mode).toBe('deferred_formatted');
		expect(mode.status.errorCode).toBe('preference_failed');
	});
});

describe('formatting instructions editor', () => {
	it('autosaves 500 ms after the last edit, the trimmed text', async () => {
		const s = service();
		const ed = new InstructionsEditor(s.prefs);
		expect(ed.field).toBe(DEFAULT);
		ed.edit('  Keep it brief. ');
		await vi.advanceTimersByTimeAsync(499);
		expect(s.bodies).toEqual([]);
		expect(ed.status.status).toBe('pending');
		await vi.advanceTimersByTimeAsync(1);
		expect(s.bodies).toEqual([{ dictation_formatting_instructions: 'Keep it brief.' }]);
		expect(ed.field).toBe('Keep it brief.');
		expect(ed.status.status).toBe('saved');
		await vi.advanceTimersByTimeAsync(2000);
		expect(ed.status.status).toBe('idle');
	});

	it('never saves more than 3,000 code points after trimming; spaces around do not count', async () => {
		const s = service();
		const ed = new InstructionsEditor(s.prefs);
		ed.edit(`  ${'😀'.repeat(3000)}  `);
		expect(ed.overLimit).toBe(false);
		ed.edit('😀'.repeat(3001));
		expect(ed.overLimit).toBe(true);
		expect(ed.retryDisabled).toBe(true);
		await vi.advanceTimersByTimeAsync(1000);
		await ed.blur();
		expect(s.bodies).toEqual([]);
	});

	it('typing the default text verbatim saves an empty text and shows the default again', async () => {
		const s = service({ dictation_formatting_instructions: 'Mine.' });
		const ed = new InstructionsEditor(s.prefs);
		expect(ed.hasOwnInstructions).toBe(true);
		ed.edit(DEFAULT);
		await ed.blur();
		expect(s.bodies).toEqual([{ dictation_formatting_instructions: '' }]);
		expect(ed.field).toBe(DEFAULT);
		expect(ed.hasOwnInstructions).toBe(false);
	});

	it('a reset waits for a save in flight, then sends an empty text', async () => {
		const s = service();
		const ed = new InstructionsEditor(s.prefs);
		const open = s.hold();
		ed.edit('Mine.');
		const saving = ed.blur();
		const resetting = ed.reset();
		await vi.advanceTimersByTimeAsync(0);
		expect(s.bodies).toEqual([{ dictation_formatting_instructions: 'Mine.' }]);
		open();
		await saving;
		await resetting;
		expect(s.bodies).toEqual([{ dictation_formatting_instructions: 'Mine.' }, { dictation_formatting_instructions: '' }]);
		expect(ed.field).toBe(DEFAULT);
	});

	it('an edit made while a save runs is saved after it', async () => {
		const s = service();
		const ed = new InstructionsEditor(s.prefs);
		const open = s.hold();
		ed.edit('First.');
		const saving = ed.blur();
		ed.edit('First. Second.');
		open();
		await saving;
		expect(ed.field).toBe('First. Second.');
		await vi.advanceTimersByTimeAsync(500);
		expect(s.bodies.at(-1)).toEqual({ dictation_formatting_instructions: 'First. Second.' });
	});

	it('a failed reset is retried by the retry button', async () => {
		const s = service({ dictation_formatting_instructions: 'Mine.' });
		const ed = new InstructionsEditor(s.prefs);
		s.failNext();
		await ed.reset();
		expect(ed.status.errorCode).toBe('preference_failed');
		await ed.retry();
		expect(s.bodies).toEqual([{ dictation_formatting_instructions: '' }, { dictation_formatting_instructions: '' }]);
		expect(ed.status.status).toBe('saved');
	});
});
