import { describe, expect, it } from 'vitest';
import { setLocaleSource } from '$lib/i18n';
import { currentSection, settingsTitle } from '$lib/workspace/settings/sections';

let locale = 'en';
setLocaleSource(() => locale);

describe('settings sections', () => {
	it.each([
		['/settings', '/settings', 'Your practice · Settings · Nuvra'],
		['/settings/appearance', '/settings/appearance', 'Appearance and language · Settings · Nuvra'],
		['/settings/legal-documents/', '/settings/legal-documents', 'Legal documents · Settings · Nuvra'],
		// Pages without their own entry belong to "Your practice".
		['/settings/practice-profile', '/settings', 'Your practice · Settings · Nuvra'],
		['/settings/practice-context', '/settings', 'Your practice · Settings · Nuvra']
	])('%s is the section %s', (path, href, title) => {
		const section = currentSection(path);
		expect(section.href).toBe(href);
		expect(settingsTitle(section)).toBe(title);
	});

	it('the title follows the interface language', () => {
		locale = 'fr';
		expect(settingsTitle(currentSection('/settings/referrals'))).toBe('Parrainage · Paramètres · Nuvra');
		locale = 'en';
	});
});
