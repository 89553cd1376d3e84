// The gate every signed-in page passes: a valid session, an account that is not an operator
// account, the account record and, without letting their failure block anything, the
// notices and the legal-acceptance status.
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
	return { user: deps.currentUser(), userProfile, profession, notices, legalStatus };
}
