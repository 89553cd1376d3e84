// What running work asks before the desktop window closes. Each kind of work (a capture of
// either recording path, a dictation) describes itself as a guard: whether it is busy, its own
// question, its own shutdown and that shutdown's time limit. One coordinator answers a close
// request for all of them: it asks once, with the question of the first busy guard; "yes" runs
// the shutdown of every busy guard at once, each bounded by its own limit, then destroys the
// window once. A close requested while it asks or shuts down is held, never asked again.
import { desktopBridge, type CloseRequestedEvent } from './bridge';

export interface CloseQuestion {
	title: string;
	message: string;
	okLabel: string;
	cancelLabel: string;
}

export type ShutdownOutcome<T = unknown> = { kind: 'done'; value: T } | { kind: 'failed'; error: unknown } | { kind: 'timeout' };

export interface CloseGuard<T = unknown> {
	isBusy(): boolean;
	question(): CloseQuestion;
	/** The longest the shutdown may hold the window open. */
	timeoutMs: number;
	/** What "yes" does before the window goes. */
	shutdown(): Promise<T> | T;
	/** Told how the shutdown ended, to log what did not go as planned. */
	settled?(outcome: ShutdownOutcome<T>): void;
	/** Last words before the window goes, after every shutdown; a failure keeps the window. */
	beforeDestroy?(): Promise<void> | void;
	/** The window did not go after the shutdown; the guard stays armed. */
	closeFailed?(error: unknown): void;
}

/** The promise's value, or "timeout" after `ms`, whichever comes first; the timer is always cleared. */
export function raceWithTimeout<T>(work: Promise<T>, ms: number): Promise<T | 'timeout'> {
	let timer: ReturnType<typeof setTimeout> | undefined;
	const limit = new Promise<'timeout'>((resolve) => {
		timer = setTimeout(() => resolve('timeout'), ms);
	});
	return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

/** Runs `work` and tells how it ended within `ms`; never rejects. */
export async function settleWithin<T>(work: () => Promise<T> | T, ms: number): Promise<ShutdownOutcome<T>> {
	const done = Promise.resolve()
		.then(work)
		.then(
			(value): ShutdownOutcome<T> => ({ kind: 'done', value }),
			(error: unknown): ShutdownOutcome<T> => ({ kind: 'failed', error })
		);
	const outcome = await raceWithTimeout(done, ms);
	return outcome === 'timeout' ? { kind: 'timeout' } : outcome;
}

export interface CloseCoordinatorDeps {
	ask?: (question: CloseQuestion) => Promise<boolean>;
	destroyWindow?: () => Promise<void>;
}

export interface CloseCoordinator {
	/** Adds a guard (asked in the order added); the returned function removes it. */
	add(guard: CloseGuard<never> | CloseGuard): () => void;
	/** The window's close-requested handler. */
	handle(event: CloseRequestedEvent): Promise<void>;
	/** A confirmed close is under way (cleared only when the window failed to go). */
	readonly closing: boolean;
}

function busy(guard: CloseGuard): boolean {
	try {
		return guard.isBusy();
	} catch (error) {
		// A guard that cannot tell counts as busy: asking once too often loses nothing.
		console.error('Close guard could not tell whether work is running:', error);
		return true;
	}
}

export function createCloseCoordinator(deps: CloseCoordinatorDeps = {}): CloseCoordinator {
	const ask =
		deps.ask ??
		((q: CloseQuestion) =>
			desktopBridge.askDialog(q.message, { title: q.title, kind: 'warning', okLabel: q.okLabel, cancelLabel: q.cancelLabel }));
	const destroyWindow = deps.destroyWindow ?? (() => desktopBridge.destroyWindow());
	const guards: CloseGuard[] = [];
	let inRound = false;
	let closing = false;

	async function shutDown(guard: CloseGuard): Promise<void> {
		const outcome = await settleWithin(() => guard.shutdown(), guard.timeoutMs);
		try {
			guard.settled?.(outcome);
		} catch (error) {
			console.error('Close guard failed to report its shutdown:', error);
		}
	}

	async function handle(event: CloseRequestedEvent): Promise<void> {
		if (inRound) {
			event.preventDefault();
			return;
		}
		const running = guards.filter(busy);
		if (running.length === 0) return;
		event.preventDefault();
		inRound = true;
		try {
			let confirmed: boolean;
			try {
				confirmed = await ask(running[0].question());
			} catch (error) {
				console.error('The close question could not be asked:', error);
				return;
			}
			if (!confirmed) return;
			closing = true;
			await Promise.all(running.map(shutDown));
			try {
				for (const guard of running) await guard.beforeDestroy?.();
				await destroyWindow();
			} catch (error) {
				closing = false;
				for (const guard of running) {
					if (guard.closeFailed) guard.closeFailed(error);
					else console.error('The window could not be closed:', error);
				}
			}
		} finally {
			inRound = false;
		}
	}

	return {
		add(guard) {
			const entry = guard as CloseGuard;
			guards.push(entry);
			return () => {
				const at = guards.indexOf(entry);
				if (at >= 0) guards.splice(at, 1);
			};
		},
		handle,
		get closing() {
			return closing;
		}
	};
}

/** The window's one coordinator. */
export const windowCloseGuards = createCloseCoordinator();

let installed = 0;
let registration: Promise<() => void> | null = null;

/**
 * Adds `guard` to the window's coordinator for as long as the returned function is not called;
 * the coordinator listens for close requests while it has a guard. Desktop only. A listener
 * that cannot be installed is reported to `unavailable`.
 */
export function installCloseGuard(guard: CloseGuard<never> | CloseGuard, unavailable: (error: unknown) => void): () => void {
	const remove = windowCloseGuards.add(guard);
	installed += 1;
	if (!registration) {
		// A wrapper of its own per registration: an old registration's removal never takes a newer one with it.
		const mine = desktopBridge.onWindowCloseRequested((event) => windowCloseGuards.handle(event));
		registration = mine;
		mine.catch((error: unknown) => {
			if (registration === mine) registration = null;
			unavailable(error);
		});
	} else {
		registration.catch(unavailable);
	}
	let removed = false;
	return () => {
		if (removed) return;
		removed = true;
		remove();
		installed -= 1;
		if (installed === 0 && registration) {
			const old = registration;
			registration = null;
			old.then((unlisten) => unlisten()).catch(() => {});
		}
	};
}
