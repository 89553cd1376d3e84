// The patient form's values and the bodies sent for them.
import type { components } from '$lib/api/schema';

export type PatientCreateBody = components['schemas']['PatientCreate'];
export type PatientInfoPatch = components['schemas']['PatientInfoPatch'];
export type Patient = components['schemas']['Patient'];
export type PatientListItem = components['schemas']['PatientListItem'];

export interface PatientFormValues {
	firstName: string;
	lastName: string;
	dateOfBirth: string;
	sex: string;
	email: string;
	phone: string;
	city: string;
	address: string;
	misc: string;
}

export const SEX_OPTIONS = ['M', 'F', 'I', 'U'] as const;

/** The longest first or last name the service keeps. */
export const NAME_MAX_LENGTH = 150;
/** The longest patient search the service answers. */
export const PATIENT_SEARCH_MAX_LENGTH = 200;

/** An empty form; a prefilled first name (a search's text) is cut to what a name may hold. */
export function emptyPatientForm(firstName = ''): PatientFormValues {
	return {
		firstName: [...firstName].slice(0, NAME_MAX_LENGTH).join(''),
		lastName: '',
		dateOfBirth: '',
		sex: '',
		email: '',
		phone: '',
		city: '',
		address: '',
		misc: ''
	};
}

/** The form's values for an existing patient. */
export function patientFormValues(patient: Patient): PatientFormValues {
	return {
		firstName: patient.first_name,
		lastName: patient.last_name,
		dateOfBirth: patient.date_of_birth ?? '',
		sex: patient.sex ?? '',
		email: patient.email ?? '',
		phone: patient.phone_number ?? '',
		city: patient.city ?? '',
		address: patient.address ?? '',
		misc: patient.misc ?? ''
	};
}

/** Which input shows the service's errors for each body field. */
export const FIELD_INPUTS = {
	first_name: 'firstName',
	last_name: 'lastName',
	date_of_birth: 'dateOfBirth',
	sex: 'sex',
	email: 'email',
	phone_number: 'phone',
	city: 'city',
	address: 'address',
	misc: 'misc'
} as const satisfies Record<string, keyof PatientFormValues>;

const OPTIONAL_TEXT = [
	['email', 'email'],
	['phone_number', 'phone'],
	['city', 'city'],
	['address', 'address'],
	['misc', 'misc']
] as const;

const fitsName = (name: string) => name.trim() !== '' && name.length <= NAME_MAX_LENGTH;
export const canSubmitPatient = (values: PatientFormValues): boolean => fitsName(values.firstName) && fitsName(values.lastName);

/** Creation: names always, trimmed; the rest only when given ("Not specified" is never sent). */
export function patientCreationBody(values: PatientFormValues): PatientCreateBody {
	const body: PatientCreateBody = { first_name: values.firstName.trim(), last_name: values.lastName.trim() };
	if (values.dateOfBirth) body.date_of_birth = values.dateOfBirth;
	if (values.sex && values.sex !== 'U') body.sex = values.sex as PatientCreateBody['sex'];
	for (const [field, key] of OPTIONAL_TEXT) {
		const text = values[key].trim();
		if (text) body[field] = text;
	}
	return body;
}

/**
 * An edit: the creation rules, plus an explicit clearing value for each field the patient had
 * and the form now leaves empty ("" for texts and the sex, null for the date of birth), so an
 * emptied field is really emptied on the service.
 */
export function patientUpdateBody(values: PatientFormValues, loaded: Patient): PatientInfoPatch {
	const body: PatientInfoPatch = { ...patientCreationBody(values) };
	if (!values.dateOfBirth && loaded.date_of_birth) body.date_of_birth = null;
	if ((!values.sex || values.sex === 'U') && loaded.sex && loaded.sex !== 'U') body.sex = '';
	const before: Record<string, string> = {
		email: loaded.email,
		phone_number: loaded.phone_number,
		city: loaded.city,
		address: loaded.address,
		misc: loaded.misc
	};
	for (const [field, key] of OPTIONAL_TEXT) if (!values[key].trim() && before[field]?.trim()) body[field] = '';
	return body;
}
