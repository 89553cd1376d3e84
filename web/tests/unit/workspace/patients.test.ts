import { describe, expect, it } from 'vitest';
import { patientAge } from '$lib/workspace/patients/age';
import { avatarColour, avatarHue, patientInitials } from '$lib/workspace/patients/avatar';
import {
	canSubmitPatient,
	emptyPatientForm,
	patientCreationBody,
	patientUpdateBody,
	type Patient,
	type PatientFormValues
} from '$lib/workspace/patients/patient-body';

const on = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12, 0, 0);

describe('patientAge', () => {
	it.each([
		['birthday today gives the new age', '1990-06-15', on(2025, 6, 15), 35],
		['the day before the birthday gives one year less', '1990-06-15', on(2025, 6, 14), 34],
		['a later month', '1990-06-15', on(2025, 7, 1), 35],
		['an earlier month', '1990-06-15', on(2025, 5, 30), 34],
		['29 February on 28 February of a common year: the lower age', '2024-02-29', on(2025, 2, 28), 0],
		['29 February on 1 March of a common year', '2024-02-29', on(2025, 3, 1), 1],
		['29 February on 29 February four years on', '2020-02-29', on(2024, 2, 29), 4],
		['born today', '2025-06-15', on(2025, 6, 15), 0],
		['a day that rolls over names no date', '2023-02-30', on(2025, 1, 1), null],
		['month 13', '2023-13-01', on(2025, 1, 1), null],
		['a future date', '2030-01-01', on(2025, 1, 1), null],
		['tomorrow', '2025-06-16', on(2025, 6, 15), null],
		['not the exact form', '1990-6-15', on(2025, 1, 1), null],
		['with a time', '1990-06-15T00:00', on(2025, 1, 1), null],
		['empty', '', on(2025, 1, 1), null],
		['absent', null, on(2025, 1, 1), null]
	] as const)('%s', (_name, text, reference, expected) => {
		expect(patientAge(text, reference)).toBe(expected);
	});
});

describe('patient avatar', () => {
	it.each([
		// h over the UTF-16 units of "last first", |h| mod 360 (values worked out by hand for short names).
		['A', '', ' A'.split('').reduce((h, c) => (c.charCodeAt(0) + ((h << 5) - h)) | 0, 0)],
		['Ada', 'Lovelace', null],
		['Émile', 'Zola', null],
		['名', '李', null]
	])('hue of %s %s is stable and in range', (first, last, raw) => {
		const hue = avatarHue(first, last);
		expect(hue).toBe(avatarHue(first, last));
		expect(hue).toBeGreaterThanOrEqual(0);
		expect(hue).toBeLessThan(360);
		if (raw !== null) expect(hue).toBe(Math.abs(raw) % 360);
	});

	it('hashes in signed 32-bit arithmetic: long names wrap instead of losing precision', () => {
		const first = 'Maximilienne-Alexandrine';
		const last = 'de La Tour d’Auvergne-Lauraguais';
		let h = 0;
		for (const c of `${last} ${first}`) h = (c.charCodeAt(0) + ((h << 5) - h)) | 0;
		expect(avatarHue(first, last)).toBe(Math.abs(h) % 360);
		expect(avatarColour(first, last)).toBe(`oklch(0.85 0.08 ${Math.abs(h) % 360})`);
	});

	it('order matters: "last first", so swapped names differ', () => {
		expect(avatarHue('Ada', 'Lovelace')).not.toBe(avatarHue('Lovelace', 'Ada'));
	});

	it.each([
		['ada', 'lovelace', 'AL'],
		['Émile', 'zola', 'ÉZ'],
		['', 'Zola', 'Z']
	])('initials of %s %s', (first, last, expected) => {
		expect(patientInitials(first, last)).toBe(expected);
	});
});

const form = (values: Partial<PatientFormValues>): PatientFormValues => ({ ...emptyPatientForm(), ...values });

describe('patient creation body', () => {
	it.each([
		['names only, trimmed', { firstName: '  Ada ', lastName: ' Lovelace ' }, { first_name: 'Ada', last_name: 'Lovelace' }],
		[
			'blank optional fields are not sent',
			{ firstName: 'A', lastName: 'B', email: '   ', phone: ' ', city: '\t', address: '', misc: ' ' },
			{ first_name: 'A', last_name: 'B' }
		],
		['"Not specified" is never sent', { firstName: 'A', lastName: 'B', sex: 'U' }, { first_name: 'A', last_name: 'B' }],
		[
			'every field given',
			{
				firstName: 'A',
				lastName: 'B',
				dateOfBirth: '1990-01-02',
				sex: 'I',
				email: ' a@b.c ',
				phone: ' +33 1 ',
				city: 'Lyon ',
				address: ' 1 rue ',
				misc: 'x'
			},
			{
				first_name: 'A',
				last_name: 'B',
				date_of_birth: '1990-01-02',
				sex: 'I',
				email: 'a@b.c',
				phone_number: '+33 1',
				city: 'Lyon',
				address: '1 rue',
				misc: 'x'
			}
		]
	])('%s', (_name, values, expected) => {
		expect(patientCreationBody(form(values))).toEqual(expected);
	});

	it.each([
		[{ firstName: '', lastName: '' }, false],
		[{ firstName: '  ', lastName: 'B' }, false],
		[{ firstName: 'A', lastName: '\t' }, false],
		[{ firstName: 'A', lastName: 'B' }, true]
	])('can submit %o: %s', (values, expected) => {
		expect(canSubmitPatient(form(values))).toBe(expected);
	});
});

describe('patient update body', () => {
	const loaded = {
		uuid: 'u',
		first_name: 'Ada',
		last_name: 'Lovelace',
		date_of_birth: '1990-01-02',
		sex: 'F',
		email: 'a@b.c',
		phone_number: '+33',
		city: 'Lyon',
		address: '',
		misc: '',
		is_demo: false,
		manual_notes: '',
		record_update_status: 'up_to_date',
		summary: null,
		follow_up_items: [],
		last_session_at: null
	} satisfies Patient;

	it.each([
		[
			'untouched fields keep the creation rules',
			{ firstName: 'Ada', lastName: 'Lovelace', dateOfBirth: '1990-01-02', sex: 'F', email: 'a@b.c', phone: '+33', city: 'Lyon' },
			{ first_name: 'Ada', last_name: 'Lovelace', date_of_birth: '1990-01-02', sex: 'F', email: 'a@b.c', phone_number: '+33', city: 'Lyon' }
		],
		[
			'an emptied field is cleared, a never-set one is left out',
			{ firstName: 'Ada', lastName: 'Lovelace', sex: 'F', phone: '+33', city: 'Lyon' },
			{ first_name: 'Ada', last_name: 'Lovelace', date_of_birth: null, sex: 'F', email: '', phone_number: '+33', city: 'Lyon' }
		],
		[
			'"Not specified" clears a sex that was set',
			{ firstName: 'Ada', lastName: 'Lovelace', dateOfBirth: '1990-01-02', sex: 'U', email: 'a@b.c', phone: '+33', city: ' ' },
			{ first_name: 'Ada', last_name: 'Lovelace', date_of_birth: '1990-01-02', sex: '', email: 'a@b.c', phone_number: '+33', city: '' }
		]
	])('%s', (_name, values, expected) => {
		expect(patientUpdateBody(form(values), loaded)).toEqual(expected);
	});
});
