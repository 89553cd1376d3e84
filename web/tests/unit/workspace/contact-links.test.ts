import { describe, expect, it } from 'vitest';
import { mailtoHref, telHref } from '$lib/workspace/patients/record/contact-links';

describe('patient contact links', () => {
	it.each([
		['+33 6 12 34 56 78', 'tel:+33612345678'],
		['06.12.34.56.78', 'tel:0612345678'],
		['(555) 010-0199 ext', 'tel:5550100199'],
		['javascript:alert(1)', 'tel:1'],
		['no digits', null]
	])('phone %j links to %j', (phone, href) => expect(telHref(phone)).toBe(href));

	it.each([
		['ann@example.org', 'mailto:ann@example.org'],
		['ann+notes@example.org', 'mailto:ann%2Bnotes@example.org'],
		['ann@example.org?bcc=eve@evil.test', 'mailto:ann%40example.org%3Fbcc%3Deve@evil.test'],
		['a b@example.org&subject=x', 'mailto:a%20b@example.org%26subject%3Dx'],
		['not an address', null],
		['@example.org', null]
	])('e-mail %j links to %j', (email, href) => expect(mailtoHref(email)).toBe(href));
});
