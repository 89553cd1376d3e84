// What the referrals section says about statuses, failures and amounts.
import { currentLocale, m } from '$lib/i18n';

const STATUS_LABELS: Record<string, () => string> = {
	waiting_payment: m.referral_status_waiting_payment,
	validating: m.referral_status_validating,
	blocked: m.referral_status_blocked,
	rewarded: m.referral_status_rewarded,
	review_required: m.referral_status_review_required,
	pending: m.referral_status_pending,
	processing: m.referral_status_processing,
	succeeded: m.referral_status_succeeded,
	failed: m.referral_status_failed,
	not_prepared: m.referral_status_pending
};

export function referralStatusLabel(status: string): string {
	return (Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : m.referral_status_review_required)();
}

interface ServiceError {
	code?: unknown;
	message?: unknown;
	errors?: Array<{ message?: unknown }>;
}

export function referralErrorMessage(error: unknown): string {
	const e = (error ?? {}) as ServiceError;
	if (e.code === 'referral_welcome_pending') return m.referral_error_welcome_pending();
	if (e.code === 'referral_welcome_support_required') return m.referral_error_welcome_support();
	if (e.code === 'referral_welcome_not_eligible') return m.referral_error_welcome_not_eligible();
	const first = Array.isArray(e.errors) ? e.errors[0]?.message : undefined;
	if (typeof first === 'string' && first) return first;
	if (typeof e.message === 'string' && e.message) return e.message;
	return m.referral_error_generic();
}

/** Minor units in the currency format of the interface language (EUR when none is given). */
export function formatAmount(minor: number, currency = 'EUR', locale: string = currentLocale()): string {
	const format = new Intl.NumberFormat(locale, { style: 'currency', currency });
	// Not every currency has two decimals: divide by what this one has.
	const digits = format.resolvedOptions().maximumFractionDigits ?? 2;
	return format.format(minor / 10 ** digits);
}

export function formatDateTime(value: string | null | undefined, locale: string = currentLocale()): string {
	if (!value) return '';
	const date = new Date(value);
	return Number.isNaN(date.getTime()) ? value : new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}
