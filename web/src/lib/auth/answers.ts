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
