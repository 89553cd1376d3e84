import { m } from '$lib/i18n';

/** What a refused code shows: the rate limit in the user's language, else the service's
 * message, else "Invalid code.". */
export function mfaFailureMessage(status: number, serviceMessage: string | undefined): string {
	if (status === 429) return m.mfa_too_many_attempts();
	return serviceMessage?.trim() || m.mfa_invalid_code();
}
