// The session as the pages see it: who is signed in, and which account flows are pending.
import { goto } from '$app/navigation';
import { allauthDelete, allauthGet, allauthPost, hasPendingAuthMutations, type AllauthResponse, type AuthFlow, type AuthUser } from './allauth';
import { SessionCredentialStorageError } from './session-token';
import { authErrorSnapshot, captureAuthSnapshot, isAuthSnapshotCurrent, isStaleAuthError, StaleAuthOperationError } from './snapshot';

const state = $state({ user: null as AuthUser | null, isLoading: true, pendingFlows: [] as AuthFlow[] });

let checkNumber = 0;
let running: { revision: number; promise: Promise<void> } | null = null;
// The last check that ended with an answer, while no other check has started since.
let settled: { revision: number; number: number } | null = null;

const pending = (id: string) => state.pendingFlows.some((f) => f.id === id && f.is_pending === true);

async function runCheck(number: number): Promise<void> {
	state.isLoading = true;
	try {
		const response = await allauthGet('/auth/session');
		const body = await response.json();
		if (number !== checkNumber || hasPendingAuthMutations()) throw new StaleAuthOperationError();
		applyBody(body);
		settled = { revision: captureAuthSnapshot().revision, number };
	} catch (error) {
		const snapshot = authErrorSnapshot(error);
		if (isStaleAuthError(error) || (snapshot && !isAuthSnapshotCurrent(snapshot))) throw new StaleAuthOperationError();
		if (error instanceof SessionCredentialStorageError) throw error;
		console.error('Failed to check session:', error);
		if (number === checkNumber) {
			state.user = null;
			state.pendingFlows = [];
		}
	} finally {
		if (number === checkNumber) state.isLoading = false;
	}
}

function applyBody(body: { data?: { user?: AuthUser; flows?: AuthFlow[] } }): void {
	settled = null;
	if (body.data?.user) {
		state.user = body.data.user;
		state.pendingFlows = [];
	} else {
		state.user = null;
		state.pendingFlows = Array.isArray(body.data?.flows) ? body.data.flows : [];
	}
}

export const authStore = {
	get user() {
		return state.user;
	},
	get isAuthenticated() {
		return state.user !== null;
	},
	get isLoading() {
		return state.isLoading;
	},
	get pendingFlows() {
		return state.pendingFlows;
	},
	get needsMfa() {
		return pending('mfa_authenticate');
	},
	get needsEmailVerification() {
		return pending('verify_email');
	},

	/**
	 * Reads the session; concurrent calls for the same credentials share one request. With
	 * `reuseSettled`, the answer of the last check stands, once, when nothing has changed
	 * since (same credentials, no sign-in or sign-out, no other check): the page the start
	 * page leads to does not read the session again.
	 */
	checkSession({ reuseSettled = false }: { reuseSettled?: boolean } = {}): Promise<void> {
		const revision = captureAuthSnapshot().revision;
		if (running && running.revision === revision && !hasPendingAuthMutations()) return running.promise;
		const reusable = reuseSettled && settled && settled.revision === revision && settled.number === checkNumber && !hasPendingAuthMutations();
		settled = null; // an answer stands for one more reader at most
		if (reusable) return Promise.resolve();
		const number = ++checkNumber;
		const promise = runCheck(number);
		running = { revision, promise };
		void promise.then(
			() => undefined,
			() => undefined
		).finally(() => {
			if (running?.promise === promise) running = null;
		});
		return promise;
	},

	/** Applies a sign-in answer: the user on success, otherwise the flows still to do. */
	async acceptAuthentication(response: AllauthResponse): Promise<{ ok: boolean; flows: AuthFlow[] }> {
		const body = await response.json();
		applyBody(body);
		state.isLoading = false;
		return { ok: Boolean(body.data?.user) && response.ok, flows: state.pendingFlows };
	},

	async login(email: string, password: string) {
		const response = await allauthPost('/auth/login', { email, password });
		const { ok, flows } = await authStore.acceptAuthentication(response);
		return { ok, flows, assertCurrent: response.assertCurrent, isCurrent: response.isCurrent, response };
	},

	async mfaAuthenticate(code: string): Promise<{ ok: boolean; status: number; error?: string }> {
		const response = await allauthPost('/auth/2fa/authenticate', { code });
		const body = await response.json();
		if (response.ok && body.data?.user) {
			applyBody(body);
			return { ok: true, status: response.status };
		}
		// The page words a refusal without a message of the service's own.
		const message = body.errors?.[0]?.message;
		return { ok: false, status: response.status, error: typeof message === 'string' ? message : undefined };
	},

	async logout(): Promise<void> {
		const response = await allauthDelete('/auth/session');
		response.assertCurrent();
		settled = null;
		state.user = null;
		state.pendingFlows = [];
	},

	async logoutAndRedirect(): Promise<void> {
		await authStore.logout();
		await goto('/auth/login');
	}
};

/** Forgets the session state (tests only). */
export function resetAuthStoreForTests(): void {
	state.user = null;
	state.isLoading = true;
	state.pendingFlows = [];
	running = null;
	settled = null;
}
