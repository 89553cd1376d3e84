// How the account pages class the service's answers to a sensitive action, and word refusals.
import { describe, expect, it } from 'vitest';
import {
	errorMessages,
	isReauthenticated,
	isSessionExpired,
	mfaFailureMessage,
	needsRecentSignIn,
	needsSecondFactor
} from '$lib/auth/answers';

const user = { id: 7, email: 'a@b.example', has_usable_password: true };
const signedIn = { is_authenticated: true };
const flows = (...ids: string[]) => ids.map((id) => ({ id }));

type Row = [
	string,
	number,
	Record<string, unknown>,
	{ reauthenticated: boolean; expired: boolean; secondFactor: boolean; recent: boolean }
];
const none = { reauthenticated: false, expired: false, secondFactor: false, recent: false };

describe('answer classes', () => {
	it.each<Row>([
		['confirmed', 200, { status: 200, data: { user, methods: [] }, meta: signedIn }, { ...none, reauthenticated: true }],
		['200 with a flow left is not a confirmation', 200, { status: 200, data: { user, methods: [], flows: [] }, meta: signedIn }, none],
		['200 without a numeric user id', 200, { status: 200, data: { user: { id: '7' }, methods: [] }, meta: signedIn }, none],
		['the app session is gone', 410, { status: 410, data: { flows: [] }, meta: { is_authenticated: null } }, { ...none, expired: true }],
		['signed out', 401, { status: 401, data: { flows: flows('login') }, meta: { is_authenticated: false } }, { ...none, expired: true }],
		[
			'a password confirmation',
			401,
			{ status: 401, data: { user, flows: flows('reauthenticate') }, meta: signedIn },
			{ ...none, recent: true }
		],
		[
			'a password or a code',
			401,
			{ status: 401, data: { user, flows: flows('reauthenticate', 'mfa_reauthenticate') }, meta: signedIn },
			{ ...none, secondFactor: true, recent: true }
		],
		[
			'403 asking for a code',
			403,
			{ status: 403, errors: [{ code: 'mfa_reauthentication_required', message: '' }] },
			{ ...none, secondFactor: true }
		],
		[
			'403 asking for a recent sign-in',
			403,
			{ status: 403, errors: [{ code: 'recent_authentication_required', message: '' }] },
			{ ...none, recent: true }
		],
		['another 403', 403, { status: 403, errors: [{ code: 'csrf_failed', message: '' }] }, none],
		['a body of the wrong shape', 401, { data: 'x', meta: null }, none]
	])('%s', (_name, status, body, expected) => {
		const answer = { status, body };
		expect({
			reauthenticated: isReauthenticated(answer),
			expired: isSessionExpired(answer),
			secondFactor: needsSecondFactor(answer),
			recent: needsRecentSignIn(answer)
		}).toEqual(expected);
	});
});

describe('refusal wording', () => {
	it('joins every error message with ". "; none gives null', () => {
		expect(
			errorMessages({
				errors: [
					{ code: 'a', message: 'Enter a valid email address.' },
					{ code: 'b', message: 'This password is too short' }
				]
			})
		).toBe('Enter a valid email address. This password is too short.');
		expect(errorMessages({ errors: [] })).toBeNull();
		expect(errorMessages(null)).toBeNull();
	});

	it('a refused code: the rate limit in our words, else the service message, else "Invalid code."', () => {
		expect(mfaFailureMessage(429, 'Too many')).toBe('Too many attempts. Please wait before trying again.');
		expect(mfaFailureMessage(400, 'Incorrect code.')).toBe('Incorrect code.');
		expect(mfaFailureMessage(400, undefined)).toBe('Invalid code.');
	});
});
