// How the account pages word the service's answers.
import { m } from '$lib/i18n';
import type { AllauthBody } from './allauth';

type Errors = Pick<AllauthBody, 'errors'>;

const messagesOf = (body: Errors | null | undefined): string[] =>
	(Array.isArray(body?.errors) ? body.errors : [])
		.map((e) => (typeof e?.message === 'string' ? e.message.trim().replace(/\.$/, '') : ''))
		.filter((text) => text !== '');

/** Every error message of an answer joined with ". ", or null when it has none. */
export function errorMessages(body: Errors | null | undefined): string | null {
	const all = messagesOf(body);
	return all.length ? `${all.join('. ')}.` : null;
}

/** The message of the answer's first error, or null. */
export function firstErrorMessage(body: Errors | null | undefined): string | null {
	const first = Array.isArray(body?.errors) ? body.errors[0]?.message : undefined;
	return typeof first === 'string' && first.trim() !== '' ? first : null;
}

/** What a refused code shows: the rate limit in the user's language, else the service's
 * message, else "Invalid code.". */
export function mfaFailureMessage(status: number, serviceMessage: string | undefined): string {
	if (status === 429) return m.mfa_too_many_attempts();
	return serviceMessage?.trim() || m.mfa_invalid_code();
}

// ---- the classes of answers to a sensitive action ----
interface Answer {
	status: number;
	body: AllauthBody;
}

const flowIds = (body: AllauthBody): string[] => (Array.isArray(body.data?.flows) ? body.data.flows.map((f) => f?.id) : []);
const errorCodes = (body: AllauthBody): string[] => (Array.isArray(body.errors) ? body.errors.map((e) => e?.code) : []);
const signedIn = (body: AllauthBody) => body.meta?.is_authenticated === true;

/** The confirmation went through: the user, their methods, no flow left. */
export function isReauthenticated({ status, body }: Answer): boolean {
	const user = body.data?.user as { id?: unknown } | undefined;
	return (
		status === 200 &&
		body.status === 200 &&
		signedIn(body) &&
		typeof user?.id === 'number' &&
		Array.isArray(body.data?.methods) &&
		body.data?.flows === undefined
	);
}

export function isSessionExpired({ status, body }: Answer): boolean {
	return status === 410 || (status === 401 && body.meta?.is_authenticated === false);
}

export function needsSecondFactor({ status, body }: Answer): boolean {
	if (status === 403) return errorCodes(body).includes('mfa_reauthentication_required');
	return status === 401 && body.status === 401 && signedIn(body) && flowIds(body).includes('mfa_reauthenticate');
}

export function needsRecentSignIn({ status, body }: Answer): boolean {
	if (status === 403) return errorCodes(body).includes('recent_authentication_required');
	return status === 401 && signedIn(body) && flowIds(body).includes('reauthenticate');
}

/** The recovery-codes file: a title, the local date, the rule, then one code per line. */
export function recoveryCodesFile(codes: readonly string[], now: Date = new Date()): string {
	const date = now.toLocaleDateString(undefined, { year: 'numeric', month: '2-digit', day: '2-digit' });
	return [m.mfa_codes_file_title(), m.mfa_codes_file_generated({ date }), '', m.mfa_codes_file_once(), '', ...codes].join('\n') + '\n';
}
