import { describe, expect, it, vi } from 'vitest';
import { PageLoad } from '$lib/workspace/page-load.svelte';

describe('page load', () => {
	it('loading while the work runs, then ready; a failure logs and offers a retry that starts over', async () => {
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		const outcomes: Array<Error | null> = [new Error('offline'), null];
		let release!: () => void;
		const load = new PageLoad(
			() =>
				new Promise<void>((resolve, reject) => {
					const outcome = outcomes.shift();
					release = () => (outcome ? reject(outcome) : resolve());
				}),
			'Failed to load the test page:'
		);
		expect(load.phase).toBe('loading');
		const first = load.run();
		release();
		await first;
		expect(load.phase).toBe('error');
		expect(logged).toHaveBeenCalledWith('Failed to load the test page:', expect.objectContaining({ message: 'offline' }));
		const retry = load.run();
		expect(load.phase).toBe('loading');
		release();
		await retry;
		expect(load.phase).toBe('ready');
		logged.mockRestore();
	});
});
