// The gate every signed-in page passes: a valid session, an account that is not an operator
// account, the account record and, without letting their failure block anything, the
// notices and the legal-acceptance status. Those reads are kept for the sign-in they were made
// under and taken again on a move to another page: a change of credentials (sign-in, sign-out,
// another account, an account mutation) reads them anew, and so does an invalidation (the load
// running again for the page it already shows: a postponed reminder, an accepted document, a
// saved practice).
import { APP_NOTICES_DEPENDENCY } from '$lib/workspace/notices/definitions';
import type { LegalStatus } from '$lib/workspace/legal/model';
import { emptyNotices, type NoticesSummary } from './notices';
import type { UserProfile } from './user-identity';

export { APP_NOTICES_DEPENDENCY };
export type { LegalStatus };

export interface ProfessionRecord {
	name?: string | null;
	vocabulary?: { subject?: string | null; [key: string]: unknown } | null;
	[key: string]: unknown;
}

export interface AccountRecord {
	language?: string | null;
	first_name?: string | null;
	last_name?: string | null;
	profession?: ProfessionRecord | null;
	[key: string]: unknown;
}

export interface AppLayoutData<User = unknown> {
	user: User | null;
	userProfile: UserProfile | null;
	profession: ProfessionRecord | null;
	notices: NoticesSummary;
	legalStatus: LegalStatus | null;
}

/** An answer of the API client: data when the service answered with a success. */
export interface ApiAnswer<T> {
	data?: T;
	error?: unknown;
}

export interface AppLayoutDeps<User = unknown> {
	checkSession(): Promise<{ assertCurrent(): void }>;
	isAuthenticated(): boolean;
	currentUser(): User | null;
	fetchAccountAccess(): Promise<{ account_kind?: string | null }>;
	administrationBrowserRoute(key: 'internal'): string;
	fetchAccountRecord(): Promise<ApiAnswer<AccountRecord>>;
	hasUnpresentedInvitation(): boolean;
	hydrateDictationPreferences(record: AccountRecord): void;
	syncLanguage(language: string): void;
	fetchNotices(): Promise<ApiAnswer<unknown>>;
	fetchLegalStatus(): Promise<ApiAnswer<unknown>>;
	/** Ends the navigation with a redirect (SvelteKit's `redirect`, which throws). */
	redirect(status: 302, location: string): never;
	/** Keeps the reads across moves between pages; without it every load reads again. */
	kept?: KeptShellReads;
}

/** What the gate read, minus what depends on the page asked for. */
interface ShellReads<User> {
	record: AccountRecord | null;
	data: AppLayoutData<User>;
}

/**
 * The shell's reads of one sign-in. `signIn` names the credentials they were read under (it
 * moves on every change of them); the reads are taken again only under the same one, and only
 * for a page other than the one they were read for (the same page asking again is an
 * invalidation).
 */
export class KeptShellReads {
	#kept: { signIn: unknown; path: string; reads: ShellReads<unknown> } | null = null;
	readonly #signIn: () => unknown;

	constructor(signIn: () => unknown) {
		this.#signIn = signIn;
	}

	/** The reads kept for this sign-in, if `path` (with its query) is another page than theirs. */
	take<User>(path: string): ShellReads<User> | null {
		const kept = this.#kept;
		if (!kept || kept.path === path || kept.signIn !== this.#signIn()) {
			this.#kept = null;
			return null;
		}
		kept.path = path;
		return kept.reads as ShellReads<User>;
	}

	keep<User>(path: string, reads: ShellReads<User>): void {
		this.#kept = { signIn: this.#signIn(), path, reads };
	}

	forget(): void {
		this.#kept = null;
	}
}

function noticesFrom(data: unknown): NoticesSummary {
	if (!data || typeof data !== 'object') return emptyNotices();
	const d = data as Partial<NoticesSummary>;
	return {
		alerts: Array.isArray(d.alerts) ? d.alerts : [],
		notifications: Array.isArray(d.notifications) ? d.notifications : [],
		total_active_count: typeof d.total_active_count === 'number' ? d.total_active_count : 0
	};
}

export async function loadAppLayout<User>(
	url: URL,
	depends: (key: `${string}:${string}`) => void,
	deps: AppLayoutDeps<User>
): Promise<AppLayoutData<User>> {
	// Read the address before anything can return early, so that the framework re-runs this
	// load on every change of path or query, with or without an account record.
	const path = url.pathname;
	void url.search;

	// 1. Invalidated after a reminder is postponed.
	depends(APP_NOTICES_DEPENDENCY);

	// 2.–7., or what they gave for this sign-in on another page.
	const page = path + url.search;
	const kept = deps.kept?.take<User>(page);
	if (!kept) {
		const reads = await readShell(path, deps);
		deps.kept?.keep(page, reads);
		return reads.data;
	}
	if (kept.record && path === '/dashboard' && deps.hasUnpresentedInvitation()) deps.redirect(302, '/settings/referrals');
	return { ...kept.data, user: deps.currentUser() };
}

async function readShell<User>(path: string, deps: AppLayoutDeps<User>): Promise<ShellReads<User>> {
	// 2. The session, and the credentials it was checked under.
	const handle = await deps.checkSession();
	handle.assertCurrent();
	if (!deps.isAuthenticated()) deps.redirect(302, '/auth/login');

	// 3. Operator accounts belong to the operator workspace.
	const access = await deps.fetchAccountAccess();
	handle.assertCurrent();
	if (access.account_kind === 'operator') deps.redirect(302, deps.administrationBrowserRoute('internal'));

	// 4. The account record; a refused request leaves the profile unknown, a thrown one fails.
	const me = await deps.fetchAccountRecord();
	handle.assertCurrent();
	const record = me.data ?? null;
	if (record && path === '/dashboard' && deps.hasUnpresentedInvitation()) deps.redirect(302, '/settings/referrals');

	// 5. What the record tells the rest of the front end.
	let userProfile: UserProfile | null = null;
	let profession: ProfessionRecord | null = null;
	if (record) {
		deps.hydrateDictationPreferences(record);
		if (record.language) deps.syncLanguage(record.language);
		profession = record.profession ?? null;
		userProfile = { first_name: record.first_name ?? '', last_name: record.last_name ?? '' };
	}

	// 6. Notices and legal status together; neither may block the shell.
	const [noticesAnswer, legalAnswer] = await Promise.allSettled([deps.fetchNotices(), deps.fetchLegalStatus()]);
	handle.assertCurrent();
	const notices = noticesAnswer.status === 'fulfilled' && noticesAnswer.value.data ? noticesFrom(noticesAnswer.value.data) : emptyNotices();
	const legalData = legalAnswer.status === 'fulfilled' ? legalAnswer.value.data : undefined;
	const legalStatus = legalData && typeof legalData === 'object' ? (legalData as LegalStatus) : null;

	// 7. The user as the store holds it now.
	return { record, data: { user: deps.currentUser(), userProfile, profession, notices, legalStatus } };
}
