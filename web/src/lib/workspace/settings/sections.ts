// The sections of the settings area, in menu order.
import { m } from '$lib/i18n';

export interface SettingsSection {
	href: string;
	label: () => string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = Object.freeze([
	{ href: '/settings', label: m.settings_section_practice },
	{ href: '/settings/dictation', label: m.settings_section_dictation },
	{ href: '/settings/appearance', label: m.settings_section_appearance },
	{ href: '/settings/referrals', label: m.settings_section_referrals },
	{ href: '/settings/security', label: m.settings_section_security },
	{ href: '/settings/legal-documents', label: m.settings_section_legal }
]);

/** The section whose route is the address; "Your practice" for anything else. */
export function currentSection(pathname: string): SettingsSection {
	const path = pathname.replace(/\/+$/, '');
	return SETTINGS_SECTIONS.find((s) => s.href !== '/settings' && s.href === path) ?? SETTINGS_SECTIONS[0];
}

/** "{section} · Settings · Nuvra" */
export const settingsTitle = (section: SettingsSection): string => `${section.label()} · ${m.settings_title()} · ${m.product_name()}`;
