// The browser's screen wake lock while a recording runs: the browser drops it whenever the
// page is hidden, so it is asked for again each time the page becomes visible.
interface WakeLockLike {
	release(): Promise<void>;
	addEventListener?(type: 'release', listener: () => void): void;
}

export interface WakeLockEnvironment {
	request(): Promise<WakeLockLike>;
	document?: Document;
}

const defaultEnvironment = (): WakeLockEnvironment | null => {
	const wakeLock = (globalThis.navigator as Navigator & { wakeLock?: { request(type: 'screen'): Promise<WakeLockLike> } })?.wakeLock;
	if (!wakeLock) return null;
	return { request: () => wakeLock.request('screen'), document: typeof document === 'undefined' ? undefined : document };
};

/** "lost": the browser let go of the lock while it was still wanted. */
export type WakeLockStatus = 'idle' | 'requesting' | 'active' | 'released' | 'denied' | 'unsupported' | 'lost';

export function createWakeLockKeeper(
	env: WakeLockEnvironment | null = defaultEnvironment(),
	onStatus: (status: WakeLockStatus) => void = () => {}
) {
	let wanted = false;
	let sentinel: WakeLockLike | null = null;
	let requesting = false;

	async function request() {
		if (!env || !wanted || sentinel || requesting) return;
		if (env.document && env.document.visibilityState !== 'visible') return;
		requesting = true;
		onStatus('requesting');
		try {
			const lock = await env.request();
			if (!wanted) {
				await lock.release();
				return;
			}
			sentinel = lock;
			onStatus('active');
			lock.addEventListener?.('release', () => {
				if (sentinel !== lock) return;
				sentinel = null;
				onStatus(wanted ? 'lost' : 'released');
			});
		} catch (error) {
			onStatus('denied');
			console.warn('[audio-v3] screen wake lock request failed:', error);
		} finally {
			requesting = false;
		}
	}

	async function release() {
		const lock = sentinel;
		sentinel = null;
		if (lock) onStatus('released');
		try {
			await lock?.release();
		} catch (error) {
			console.warn('[audio-v3] screen wake lock release failed:', error);
		}
	}

	const onVisibility = () => {
		if (env?.document?.visibilityState === 'visible') void request();
	};
	env?.document?.addEventListener('visibilitychange', onVisibility);

	return {
		want(value: boolean) {
			if (value && !env) onStatus('unsupported');
			if (value === wanted) return;
			wanted = value;
			void (value ? request() : release());
		},
		dispose() {
			wanted = false;
			env?.document?.removeEventListener('visibilitychange', onVisibility);
			void release();
		}
	};
}
