import { describe, expect, it } from 'vitest';
import { datePartOrder, dateText, groupDigits, readDateText } from '$lib/components/ui/date-input';

const fr = datePartOrder('fr');
const en = datePartOrder('en');

describe('a date typed in the interface language', () => {
	it('follows the locale: day first in French, month first in English', () => {
		expect(fr).toEqual(['day', 'month', 'year']);
		expect(en).toEqual(['month', 'day', 'year']);
	});

	it.each([
		// typed, order, shown
		['1', fr, '1'],
		['15', fr, '15/'],
		['15/0', fr, '15/0'],
		['15/03', fr, '15/03/'],
		['15/03/19', fr, '15/03/19'],
		['15031985', fr, '15/03/1985'],
		['150319851', fr, '15/03/1985'],
		['03151985', en, '03/15/1985'],
		['1/2/1985', fr, '1/2/1985'],
		['03.02.1985', fr, '03.02.1985']
	] as const)('"%s" shows as "%s"', (typed, order, shown) => {
		expect(groupDigits(typed, [...order])).toBe(shown);
	});

	it.each([
		['', fr, { kind: 'empty' }],
		['  ', fr, { kind: 'empty' }],
		['15/03/1985', fr, { kind: 'date', value: '1985-03-15' }],
		['1/2/1985', fr, { kind: 'date', value: '1985-02-01' }],
		['1.2.1985', fr, { kind: 'date', value: '1985-02-01' }],
		['03/15/1985', en, { kind: 'date', value: '1985-03-15' }],
		['29/02/2024', fr, { kind: 'date', value: '2024-02-29' }],
		// Impossible or unfinished: an error, never a silently empty or shifted value.
		['29/02/2023', fr, { kind: 'invalid' }],
		['31/04/1985', fr, { kind: 'invalid' }],
		['03/15/1985', fr, { kind: 'invalid' }],
		['15/03/85', fr, { kind: 'invalid' }],
		['15/03', fr, { kind: 'invalid' }],
		['00/03/1985', fr, { kind: 'invalid' }],
		['15/13/1985', fr, { kind: 'invalid' }],
		['aa/03/1985', fr, { kind: 'invalid' }]
	] as const)('"%s" reads as %o', (typed, order, read) => {
		expect(readDateText(typed, [...order])).toEqual(read);
	});

	it('writes a stored date back in the locale order', () => {
		expect(dateText('1985-03-15', fr)).toBe('15/03/1985');
		expect(dateText('1985-03-15', en)).toBe('03/15/1985');
		expect(dateText('', fr)).toBe('');
	});
});
