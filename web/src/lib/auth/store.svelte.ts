// The session as the pages see it: who is signed in, and which account flows are pending.
import { goto } from '$app/navigation';
import {
	allauthDelete,
	allauthGet,
	allauthPost,
	hasPendingAuthMutations,
	type AllauthResponse,
	type AuthFlow,
	type AuthUser
} from './allauth';
import { SessionCredentialStorageError } from '$lib/credentials/session-token';
import {
	authErrorSnapshot,
	captureAuthSnapshot,
	isAuthSnapshotCurrent,
	isStaleAuthError,
	StaleAuthOperationError
} from '$lib/credentials/snapshot';

class AuthStore {
	user = $state<AuthUser | null>(null);
	isLoading = $state(true);
	pendingFlows = $state<AuthFlow[]>([]);
	readonly isAuthenticated = $derived(this.user !== null);
	readonly needsMfa = $derived(this.#pending('mfa_authenticate'));
	readonly needsEmailVerification = $derived(this.#pending('verify_email'));

	#checkNumber = 0;
	#running: { revision: number; promise: Promise<void> } | null = null;
	// The last check that ended with an answer, while no other check has started since.
	#settled: { revision: number; number: number } | null = null;

	#pending(id: string): boolean {
		return this.pendingFlows.some((f) => f.id === id && f.is_pending === true);
	}

	async #runCheck(number: number): Promise<void> {
		this.isLoading = true;
		try {
			const response = await allauthGet('/auth/session');
			const body = await response.json();
			if (number !== this.#checkNumber || hasPendingAuthMutations()) throw new StaleAuthOperationError();
			this.#applyBody(body);
			this.#settled = { revision: captureAuthSnapshot().revision, number };
		} catch (error) {
			const snapshot = authErrorSnapshot(error);
			if (isStaleAuthError(error) || (snapshot && !isAuthSnapshotCurrent(snapshot))) throw new StaleAuthOperationError();
			if (error instanceof SessionCredentialStorageError) throw error;
			console.error('Failed to check session:', error);
			if (number === this.#checkNumber) {
				this.user = null;
				this.pendingFlows = [];
			}
		} finally {
			if (number === this.#checkNumber) this.isLoading = false;
		}
	}

	#applyBody(body: { data?: { user?: AuthUser; flows?: AuthFlow[] } }): void {
		this.#settled = null;
		if (body.data?.user) {
			this.user = body.data.user;
			this.pendingFlows = [];
		} else {
			this.user = null;
			this.pendingFlows = Array.isArray(body.data?.flows) ? body.data.flows : [];
		}
	}

	/**
	 * Reads the session; concurrent calls for the same credentials share one request. With
	 * `reuseSettled`, the answer of the last check stands, once, when nothing has changed
	 * since (same credentials, no sign-in or sign-out, no other check): the page the start
	 * page leads to does not read the session again.
	 */
	readonly checkSession = ({ reuseSettled = false }: { reuseSettled?: boolean } = {}): Promise<void> => {
		const revision = captureAuthSnapshot().revision;
		const running = this.#running;
		if (running && running.revision === revision && !hasPendingAuthMutations()) return running.promise;
		const settled = this.#settled;
		const reusable =
			reuseSettled && settled && settled.revision === revision && settled.number === this.#checkNumber && !hasPendingAuthMutations();
		this.#settled = null; // an answer stands for one more reader at most
		if (reusable) return Promise.resolve();
		const number = ++this.#checkNumber;
		const promise = this.#runCheck(number);
		this.#running = { revision, promise };
		void promise
			.then(
				() => undefined,
				() => undefined
			)
			.finally(() => {
				if (this.#running?.promise === promise) this.#running = null;
			});
		return promise;
	};

	/** Applies a sign-in answer: the user on success, otherwise the flows still to do. */
	readonly acceptAuthentication = async (response: AllauthResponse): Promise<{ ok: boolean; flows: AuthFlow[] }> => {
		const body = await response.json();
		this.#applyBody(body);
		this.isLoading = false;
		return { ok: Boolean(body.data?.user) && response.ok, flows: this.pendingFlows };
	};

	readonly login = async (email: string, password: string) => {
		const response = await allauthPost('/auth/login', { email, password });
		const { ok, flows } = await this.acceptAuthentication(response);
		return { ok, flows, assertCurrent: response.assertCurrent, isCurrent: response.isCurrent, response };
	};

	readonly mfaAuthenticate = async (code: string): Promise<{ ok: boolean; status: number; error?: string }> => {
		const response = await allauthPost('/auth/2fa/authenticate', { code });
		const body = await response.json();
		if (response.ok && body.data?.user) {
			this.#applyBody(body);
			return { ok: true, status: response.status };
		}
		// The page words a refusal without a message of the service's own.
		const message = body.errors?.[0]?.message;
		return { ok: false, status: response.status, error: typeof message === 'string' ? message : undefined };
	};

	readonly logout = async (): Promise<void> => {
		const response = await allauthDelete('/auth/session');
		response.assertCurrent();
		this.#settled = null;
		this.user = null;
		this.pendingFlows = [];
	};

	readonly logoutAndRedirect = async (): Promise<void> => {
		await this.logout();
		await goto('/auth/login');
	};

	/** Forgets the session state (tests only). */
	resetForTests(): void {
		this.user = null;
		this.isLoading = true;
		this.pendingFlows = [];
		this.#running = null;
		this.#settled = null;
	}
}

export const authStore = new AuthStore();

/** Forgets the session state (tests only). */
export function resetAuthStoreForTests(): void {
	authStore.resetForTests();
}
