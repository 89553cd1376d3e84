// What the user menu shows for the signed-in user.

export interface UserProfile {
	first_name: string;
	last_name: string;
}

// First code point, so a name that starts outside the basic plane is not cut in half.
const firstChar = (text: string | null | undefined) => (text ? (Array.from(text)[0] ?? '') : '');

export function userInitials(profile: Partial<UserProfile> | null | undefined, email: string | null | undefined): string {
	const initials = `${firstChar(profile?.first_name)}${firstChar(profile?.last_name)}`.toUpperCase();
	if (initials) return initials;
	const fromEmail = firstChar(email).toUpperCase();
	return fromEmail || '?';
}

export function userDisplayName(profile: Partial<UserProfile> | null | undefined, email: string | null | undefined): string {
	const first = profile?.first_name ?? '';
	if (first) return `${first} ${profile?.last_name ?? ''}`.trim();
	return email ?? '';
}
