// Links from a patient's stored phone number and e-mail address. The values are whatever was
// typed in, so they are encoded, never pasted into the URL: a stored "a@b.c?bcc=x@y.z" must not
// add a recipient, and a phone text must not become another scheme's path.

/** A tel: link of the number's digits (a leading + kept), or null when it has none. */
export function telHref(phone: string): string | null {
	const trimmed = phone.trim();
	const digits = trimmed.replace(/[^0-9]/g, '');
	if (!digits) return null;
	return `tel:${trimmed.startsWith('+') ? '+' : ''}${digits}`;
}

/** A mailto: link with the address's local part and domain percent-encoded, or null without an @. */
export function mailtoHref(email: string): string | null {
	const trimmed = email.trim();
	const at = trimmed.lastIndexOf('@');
	if (at <= 0 || at === trimmed.length - 1) return null;
	return `mailto:${encodeURIComponent(trimmed.slice(0, at))}@${encodeURIComponent(trimmed.slice(at + 1))}`;
}
