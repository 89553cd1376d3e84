// How each alert type the service sends is presented. An alert without a definition is
// shown nowhere (it may still count in the service's total).
import { m } from '$lib/i18n';

/** What the signed-in layout's notices depend on: invalidating it reloads them. */
export const APP_NOTICES_DEPENDENCY = 'app:notices';

export interface NoticeDefinition {
	title: string;
	description: string;
	action: string;
	href: string;
	variant: 'info' | 'warning';
}

const DEFINITIONS: Record<string, () => NoticeDefinition> = {
	mfa_setup_recommended: () => ({
		title: m.notice_mfa_title(),
		description: m.notice_mfa_description(),
		action: m.notice_mfa_action(),
		href: '/auth/mfa-setup',
		variant: 'info'
	})
};

export const MFA_SETUP_RECOMMENDED = 'mfa_setup_recommended';

/** The definition of an alert type in the current language, or null when it has none. */
export function noticeDefinition(alertType: string): NoticeDefinition | null {
	return Object.hasOwn(DEFINITIONS, alertType) ? DEFINITIONS[alertType]() : null;
}

/** The alert types that have a definition (the shell's `noticeAlertCatalogue` keys). */
export const NOTICE_ALERT_TYPES: readonly string[] = Object.freeze(Object.keys(DEFINITIONS));

/** The alerts that have a definition, in the order given, each with its definition. */
export function definedAlerts<T extends { alert_type: string }>(alerts: readonly T[]): Array<{ alert: T; definition: NoticeDefinition }> {
	const shown: Array<{ alert: T; definition: NoticeDefinition }> = [];
	for (const alert of alerts) {
		const definition = noticeDefinition(alert.alert_type);
		if (definition) shown.push({ alert, definition });
	}
	return shown;
}
