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
	// Holders whose share is taken or being taken. A holder whose native acquire failed holds
	// nothing and is not kept: the other path must not believe the machine is held awake.
	const holders = new Set<symbol>();
	// Whether the native assertion is held, as its last command left it.
	let held = false;
	// Changes of the native assertion run one after the other, in order.
	let chain: Promise<void> = Promise.resolve();
	const queue = (work: () => Promise<void>) => {
		const run = chain.then(work);
		chain = run.catch(() => {});
		return run;
	};

	return {
		/** Takes a share; settles once the assertion is held, rejects (holding nothing) when it cannot be. */
		acquire(holder: symbol): Promise<void> {
			if (holders.has(holder)) return chain;
			holders.add(holder);
			return queue(async () => {
				// Given back before its turn, or already held for another holder.
				if (!holders.has(holder) || held) return;
				try {
					await commands.acquire();
					held = true;
				} catch (error) {
					holders.delete(holder);
					throw error;
				}
			});
		},
		/** Gives a share back; the assertion goes with the last one. */
		release(holder: symbol): Promise<void> {
			if (!holders.delete(holder)) return chain;
			return queue(async () => {
				if (holders.size > 0 || !held) return;
				await commands.release();
				held = false;
			});
		},
		get holderCount(): number {
			return holders.size;
		},
		/** Whether the native assertion is held now. */
		get held(): boolean {
			return held;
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
