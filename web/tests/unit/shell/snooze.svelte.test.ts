import { describe, expect, it, vi } from 'vitest';
import { SnoozeAction, type SnoozeDeps } from '$lib/workspace/notices/snooze.svelte';

class Superseded extends Error {}

function setup(answers: Array<{ status: number; message?: string } | Error>, refreshFails = 0) {
	let generation = 1;
	let refreshes = 0;
	const deps: SnoozeDeps = {
		snooze: vi.fn(async () => {
			const next = answers.shift()!;
			if (next instanceof Error) throw next;
			return next;
		}),
		refresh: vi.fn(async () => {
			refreshes += 1;
			if (refreshes <= refreshFails) throw new Error('load failed');
		}),
		generation: () => generation,
		isStaleAuthError: (e) => e instanceof Superseded
	};
	const action = new SnoozeAction('a-1', deps);
	return { action, deps, signOut: () => (generation += 1) };
}

describe('postponing the two-factor reminder', () => {
	it('204 postpones and refreshes the notices', async () => {
		const { action, deps } = setup([{ status: 204 }]);
		expect(action.label).toBe('Remind me in 30 days');
		await action.run();
		expect(deps.snooze).toHaveBeenCalledWith('a-1');
		expect(deps.refresh).toHaveBeenCalledTimes(1);
		expect(action.error).toBeNull();
	});

	it('a 200 answer counts as a failure; the service’s message is shown when it gives one', async () => {
		const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
		const { action, deps } = setup([{ status: 200 }]);
		await action.run();
		expect(deps.refresh).not.toHaveBeenCalled();
		expect(action.error).toBe('The reminder could not be postponed. Please try again.');
		expect(action.label).toBe('Try again');
		expect(quiet).toHaveBeenCalledWith(
			'Could not postpone the MFA reminder or refresh notices:',
			expect.objectContaining({ message: 'Reminder postponement was not confirmed.' })
		);
		quiet.mockRestore();
	});

	it('a retry after a confirmed postponement only refreshes the list', async () => {
		const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
		const { action, deps } = setup([{ status: 204 }], 1);
		await action.run();
		expect(action.error).toBe('The reminder was postponed, but the list could not be refreshed. Please try again.');
		await action.run();
		expect(deps.snooze).toHaveBeenCalledTimes(1);
		expect(deps.refresh).toHaveBeenCalledTimes(2);
		expect(action.error).toBeNull();
		quiet.mockRestore();
	});

	it('signing out while it runs, or a superseded request, ends it without a message', async () => {
		const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
		const first = setup([{ status: 204 }]);
		const pending = first.action.run();
		expect(first.action.label).toBe('Postponing…');
		first.signOut();
		await pending;
		expect(first.action.error).toBeNull();
		expect(first.deps.refresh).not.toHaveBeenCalled();
		const second = setup([new Superseded()]);
		await second.action.run();
		expect(second.action.error).toBeNull();
		expect(quiet).not.toHaveBeenCalled();
		quiet.mockRestore();
	});

	it('ignores presses while running', async () => {
		const { action, deps } = setup([{ status: 204 }]);
		const a = action.run();
		void action.run();
		await a;
		expect(deps.snooze).toHaveBeenCalledTimes(1);
	});
});
