// Authentication snapshots: asynchronous work records the credentials it started under and
// checks, after every wait, that they are still the same. `revision` moves on every
// credential change and at the start of every account mutation; `generation` only when the
// session is cleared (sign-out, expiry).
import { readCookie } from '$lib/desktop/cookies';

export interface AuthSnapshot {
	readonly revision: number;
	readonly mutationInProgress: boolean;
	readonly generation: number;
}

// The counters behind every snapshot: read here, moved by the token store and the account queue only.
class AuthCounters {
	#revision = 0;
	#generation = 0;
	#mutationInProgress = false;

	get revision(): number {
		return this.#revision;
	}
	get generation(): number {
		return this.#generation;
	}
	get mutationInProgress(): boolean {
		return this.#mutationInProgress;
	}

	bumpRevision(): void {
		this.#revision += 1;
	}
	bumpGeneration(): void {
		this.#generation += 1;
		this.#revision += 1;
	}
	setMutationInProgress(value: boolean): void {
		this.#mutationInProgress = value;
	}
}

export const authCounters = new AuthCounters();

export class StaleAuthOperationError extends Error {
	constructor() {
		super('The authentication context changed while the operation was pending.');
		this.name = 'StaleAuthOperationError';
	}
}

export function captureAuthSnapshot(): AuthSnapshot {
	return Object.freeze({
		revision: authCounters.revision,
		mutationInProgress: authCounters.mutationInProgress,
		generation: authCounters.generation
	});
}

export function isAuthSnapshotCurrent(snapshot: AuthSnapshot): boolean {
	return snapshot.revision === authCounters.revision;
}

export function isAuthSnapshotStable(snapshot: AuthSnapshot): boolean {
	return isAuthSnapshotCurrent(snapshot) && !snapshot.mutationInProgress && !authCounters.mutationInProgress;
}

export function assertAuthSnapshotCurrent(snapshot: AuthSnapshot): void {
	if (!isAuthSnapshotCurrent(snapshot)) throw new StaleAuthOperationError();
}

export function assertAuthSnapshotStable(snapshot: AuthSnapshot): void {
	if (!isAuthSnapshotStable(snapshot)) throw new StaleAuthOperationError();
}

export interface AuthGuard {
	assertCurrent(): void;
	isCurrent(): boolean;
}

export function authGuard(snapshot: AuthSnapshot): AuthGuard {
	return { assertCurrent: () => assertAuthSnapshotCurrent(snapshot), isCurrent: () => isAuthSnapshotCurrent(snapshot) };
}

const tags = new WeakMap<object, AuthSnapshot>();

/** Remembers the snapshot an error arose under (the first tag wins); returns the error. */
export function tagAuthError<T>(error: T, snapshot: AuthSnapshot): T {
	if (error !== null && typeof error === 'object' && !tags.has(error)) tags.set(error, snapshot);
	return error;
}

export function authErrorSnapshot(error: unknown): AuthSnapshot | undefined {
	return error !== null && typeof error === 'object' ? tags.get(error) : undefined;
}

/** A stale-operation error, or an error that arose under credentials that are gone. */
export function isStaleAuthError(error: unknown): boolean {
	if (error instanceof StaleAuthOperationError) return true;
	const snapshot = authErrorSnapshot(error);
	return snapshot !== undefined && !isAuthSnapshotCurrent(snapshot);
}

/** The `csrftoken` cookie, or "" when there is none. */
export function readCsrfToken(): string {
	return readCookie('csrftoken') ?? '';
}
