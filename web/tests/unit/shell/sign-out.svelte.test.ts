import { describe, expect, it, vi } from 'vitest';
import { SignOutAction } from '$lib/components/shell/sign-out.svelte';
import { recorderEventReaction } from '$lib/components/shell/recording-legacy/events';

class Stale extends Error {}

function deferred() {
	let settle!: { resolve: () => void; reject: (e: unknown) => void };
	const promise = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
	return { promise, ...settle };
}

describe('sign-out', () => {
	it('runs once at a time; an unconfirmed sign-out raises the alert, a retry clears it while running', async () => {
		const attempts: Array<ReturnType<typeof deferred>> = [];
		const logout = vi.fn(() => {
			const d = deferred();
			attempts.push(d);
			return d.promise;
		});
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const action = new SignOutAction({ logoutAndRedirect: logout, isStaleAuthError: (e) => e instanceof Stale });
		const first = action.run();
		void action.run();
		expect(logout).toHaveBeenCalledTimes(1);
		expect(action.running).toBe(true);
		attempts[0].reject(new Error('Logout was not confirmed by allauth (HTTP 500).'));
		await first;
		expect(action).toMatchObject({ running: false, failed: true });
		expect(error).toHaveBeenCalledWith('Sign-out failed:', expect.any(Error));

		const retry = action.run();
		expect(action).toMatchObject({ running: true, failed: false });
		attempts[1].resolve();
		await retry;
		expect(action).toMatchObject({ running: false, failed: false });
		error.mockRestore();
	});

	it('a sign-out overtaken by a credential change shows nothing', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const action = new SignOutAction({ logoutAndRedirect: () => Promise.reject(new Stale()), isStaleAuthError: (e) => e instanceof Stale });
		await action.run();
		expect(action).toMatchObject({ running: false, failed: false });
		expect(error).not.toHaveBeenCalled();
		error.mockRestore();
	});

	it('a page of its own names its failure in the log', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const failure = new Error('offline');
		const action = new SignOutAction({
			logoutAndRedirect: () => Promise.reject(failure),
			isStaleAuthError: () => false,
			logLine: 'Internal workspace sign-out failed:'
		});
		await action.run();
		expect(action.failed).toBe(true);
		expect(error).toHaveBeenCalledWith('Internal workspace sign-out failed:', failure);
		error.mockRestore();
	});
});

describe('legacy recording path events', () => {
	const cases: Array<[event: { type: string; source?: string }, toast: string | null, reload: boolean]> = [
		[
			{ type: 'recording-interrupted' },
			'error: The capture was interrupted because Nuvra no longer receives proof that it is active.',
			true
		],
		[{ type: 'heartbeat-lost' }, 'error: The server connection was lost. Local capture was stopped to avoid an inconsistent state.', true],
		[
			{ type: 'recording-capture-lost' },
			'warning: The microphone was lost. Nuvra is stopping the capture and keeping the audio already received.',
			true
		],
		[
			{ type: 'recording-capture-stop-failed' },
			'error: The microphone was lost. Local capture is stopped; Nuvra will retry audio synchronization as soon as possible.',
			true
		],
		[
			{ type: 'orphaned-capture-stopped' },
			'warning: A capture still running when the page reloaded was stopped. Its audio is kept and will be delivered.',
			true
		],
		[{ type: 'recording-updated', source: 'stop' }, null, true],
		[{ type: 'recording-updated', source: 'cancel' }, null, true],
		[{ type: 'recording-updated', source: 'setup_cancel' }, null, true],
		[{ type: 'recording-updated', source: 'start' }, null, false],
		[{ type: 'recording-updated' }, null, false],
		[{ type: 'something-else' }, null, false],
		[{ type: 'toString' }, null, false]
	];
	for (const [event, toast, reload] of cases)
		it(`${event.type}${event.source ? ` (${event.source})` : ''}`, () => {
			const reaction = recorderEventReaction(event);
			expect(reaction.toast ? `${reaction.toast.kind}: ${reaction.toast.text()}` : null).toBe(toast);
			expect(reaction.invalidateSessionDetail).toBe(reload);
		});
});
