// The initials badge of a patient: the same name always gets the same colour.

export function patientInitials(firstName: string, lastName: string): string {
	return `${firstName.charAt(0)}${lastName.charAt(0)}`.toUpperCase();
}

/** The hue (0–359) derived from "last first" over its UTF-16 code units. */
export function avatarHue(firstName: string, lastName: string): number {
	const text = `${lastName} ${firstName}`;
	let h = 0;
	for (let i = 0; i < text.length; i++) h = (text.charCodeAt(i) + ((h << 5) - h)) | 0;
	return Math.abs(h) % 360;
}

export function avatarColour(firstName: string, lastName: string): string {
	return `oklch(0.85 0.08 ${avatarHue(firstName, lastName)})`;
}
