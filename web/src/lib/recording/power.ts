// The desktop's no-idle-sleep assertion while audio is captured. One hold for the whole page,
// counted: every recording path takes and gives back its own share, and the native assertion
// is taken with the first share and released with the last.
import { invoke } from '$lib/desktop/host';

export interface PowerCommands {
	acquire(): Promise<unknown>;
	release(): Promise<unknown>;
}

const nativeCommands: PowerCommands = {
	acquire: () => invoke('recording_power_acquire'),
	release: () => invoke('recording_power_release')
};

export function createPowerHold(commands: PowerCommands = nativeCommands) {
	const holders = new Set<symbol>();
	// Changes of the native assertion run one after the other, in order.
	let chain: Promise<void> = Promise.resolve();
	const queue = (work: () => Promise<unknown>) => {
		const run = chain.then(work).then(() => {});
		chain = run.catch(() => {});
		return run;
	};

	return {
		/** Takes a share; the returned promise settles when the assertion is (already) held. */
		acquire(holder: symbol): Promise<void> {
			if (holders.has(holder)) return chain;
			holders.add(holder);
			if (holders.size > 1) return chain;
			return queue(() => (holders.size > 0 ? commands.acquire() : Promise.resolve()));
		},
		/** Gives a share back; the assertion goes with the last one. */
		release(holder: symbol): Promise<void> {
			if (!holders.delete(holder) || holders.size > 0) return chain;
			return queue(() => (holders.size === 0 ? commands.release() : Promise.resolve()));
		},
		get holderCount(): number {
			return holders.size;
		}
	};
}

const shared = createPowerHold();

export function acquireRecordingPowerLock(holder: symbol): Promise<void> {
	return shared.acquire(holder);
}

export function releaseRecordingPowerLock(holder: symbol): Promise<void> {
	return shared.release(holder);
}
