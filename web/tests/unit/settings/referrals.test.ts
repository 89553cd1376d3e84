import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLocaleSource } from '$lib/i18n';
import { INVITATION_KEY, INVITATION_PRESENTED_KEY, referralInvitationStorage as store } from '$lib/workspace/referrals/invitation-storage';
import { formatAmount, referralErrorMessage, referralStatusLabel } from '$lib/workspace/referrals/texts';

setLocaleSource(() => 'en');
const CODE = '5f0c2a8e-9b1d-4c3e-8a7f-2d6b4e1c9a03';

afterEach(() => {
	vi.restoreAllMocks();
	sessionStorage.clear();
});

describe('the invitation kept in this tab', () => {
	it.each([
		{ name: 'a lower-case UUID', code: CODE, stored: CODE },
		{ name: 'an upper-case UUID, kept unchanged', code: CODE.toUpperCase(), stored: CODE.toUpperCase() },
		{ name: 'a UUID without dashes', code: CODE.replace(/-/g, ''), stored: null },
		{ name: 'any other text', code: 'abc', stored: null },
		{ name: 'a UUID with extra text', code: `${CODE}x`, stored: null }
	])('$name', ({ code, stored }) => {
		expect(store.store(code)).toBe(stored !== null);
		expect(sessionStorage.getItem(INVITATION_KEY)).toBe(stored);
		expect(store.read()).toBe(stored);
	});

	it('is presented once; storing it again (a new link) presents it again; clear forgets both', () => {
		store.store(CODE);
		expect(store.hasUnpresentedInvitation()).toBe(true);
		store.markPresented();
		expect(sessionStorage.getItem(INVITATION_PRESENTED_KEY)).toBe(CODE);
		expect(store.hasUnpresentedInvitation()).toBe(false);
		store.store(CODE);
		expect(store.hasUnpresentedInvitation()).toBe(true);
		store.clear();
		expect([sessionStorage.getItem(INVITATION_KEY), sessionStorage.getItem(INVITATION_PRESENTED_KEY), store.read()]).toEqual([
			null,
			null,
			null
		]);
	});

	it('a stored value that is not a UUID reads as nothing', () => {
		sessionStorage.setItem(INVITATION_KEY, 'tampered');
		expect([store.read(), store.hasUnpresentedInvitation()]).toEqual([null, false]);
	});

	it('a storage that refuses: store says false, reads give nothing, writes warn', () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new Error('quota');
		});
		expect(store.store(CODE)).toBe(false);
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new Error('denied');
		});
		vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
			throw new Error('denied');
		});
		expect([store.read(), store.hasUnpresentedInvitation()]).toEqual([null, false]);
		store.markPresented();
		store.clear();
		expect(warn.mock.calls.map((c) => c[0])).toEqual([
			'Referral invitation navigation storage unavailable.',
			'Referral invitation storage unavailable.'
		]);
	});
});

describe('referral texts', () => {
	it.each([
		['waiting_payment', 'Awaiting payment'],
		['not_prepared', 'Pending'],
		['succeeded', 'Credit confirmed'],
		['something_new', 'Review required'],
		['constructor', 'Review required']
	])('status %s', (status, label) => {
		expect(referralStatusLabel(status)).toBe(label);
	});

	it.each([
		[{ code: 'referral_welcome_pending' }, 'Your welcome credit is being confirmed. Please try again shortly.'],
		[{ code: 'x', errors: [{ field: 'referral_code', message: 'Unknown code.' }], message: 'Bad' }, 'Unknown code.'],
		[{ code: 'x', message: 'Bad request.' }, 'Bad request.'],
		[new TypeError('Failed to fetch'), 'Failed to fetch'],
		[undefined, 'Unable to load this information. Please try again.']
	])('error %j', (error, text) => {
		expect(referralErrorMessage(error)).toBe(text);
	});

	it.each([
		[3000, 'EUR', 'en', '€30.00'],
		[3000, 'EUR', 'fr', '30,00\u00a0€'],
		[3000, 'JPY', 'en', '¥3,000']
	])('%d minor units of %s in %s', (minor, currency, locale, text) => {
		expect(formatAmount(minor, currency, locale)).toBe(text);
	});
});
