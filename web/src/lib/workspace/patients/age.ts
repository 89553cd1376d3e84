// Age in whole years from a birth date written YYYY-MM-DD.
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** The calendar date a YYYY-MM-DD text names, or null when it names none (2023-02-30). */
export function parseCalendarDate(text: string | null | undefined): { year: number; month: number; day: number } | null {
	const match = DATE.exec(text ?? '');
	if (!match) return null;
	const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
	const probe = new Date(Date.UTC(year, month - 1, day));
	if (probe.getUTCFullYear() !== year || probe.getUTCMonth() !== month - 1 || probe.getUTCDate() !== day) return null;
	return { year, month, day };
}

/** Whole years between the birth date and `reference` (local calendar), or null (bad date, future birth). */
export function patientAge(dateOfBirth: string | null | undefined, reference: Date = new Date()): number | null {
	const birth = parseCalendarDate(dateOfBirth);
	if (!birth) return null;
	const month = reference.getMonth() + 1;
	const day = reference.getDate();
	let age = reference.getFullYear() - birth.year;
	if (month < birth.month || (month === birth.month && day < birth.day)) age -= 1;
	return age < 0 ? null : age;
}
