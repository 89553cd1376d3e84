// What must never leave the machine in an error report: personal and clinical data,
// credentials, and the same inside URL query strings.

export const SCRUBBED = '[scrubbed]';

const SPECIFIED_KEYS = [
	// dictation and generated text
	'transcript',
	'text',
	'result',
	'formatted_text',
	'prompt',
	'dictation_formatting_instructions',
	'dictation_default_formatting_instructions',
	'formatting_instructions',
	'dictated_text',
	'audio',
	// clinical content
	'concise_summary',
	'detailed_summary',
	'next_topics',
	'content',
	'notes',
	'manual_notes',
	'feedback',
	'enquiry_text',
	'summaries_feedback',
	// patient and user identity
	'first_name',
	'last_name',
	'full_name',
	'date_of_birth',
	'address',
	'phone_number',
	'email',
	'search',
	// credentials and tokens
	'totp_url',
	'totp_secret',
	'password',
	'password1',
	'password2',
	'id_token',
	'access_token',
	'refresh_token',
	'client_secret',
	'code_verifier',
	'acceptance_token',
	'legal_acceptance_token',
	'request_token',
	'token'
] as const;

// Secrets this app handles that the list above misses: the session token and its header,
// the Google ID token, CSRF tokens, authorisation and cookie headers, password changes,
// shared secrets and recovery codes.
const ADDED_KEYS = [
	'session_token',
	'sessionToken',
	'idToken',
	'x-session-token',
	'X-Session-Token',
	'csrftoken',
	'csrfToken',
	'csrf_token',
	'csrfmiddlewaretoken',
	'x-csrftoken',
	'X-CSRFToken',
	'authorization',
	'Authorization',
	'cookie',
	'Cookie',
	'set-cookie',
	'Set-Cookie',
	'current_password',
	'new_password',
	'secret',
	'recovery_codes',
	'recoveryCodes',
	'recovery_code'
] as const;

export const SCRUBBED_KEYS: ReadonlySet<string> = new Set<string>([...SPECIFIED_KEYS, ...ADDED_KEYS]);
export const SCRUBBED_QUERY_KEYS: ReadonlySet<string> = new Set<string>(
	[...SPECIFIED_KEYS, ...ADDED_KEYS, 'code', 'state'].map((k) => k.toLowerCase())
);

const MAX_DEPTH = 20;

/** The query re-encoded with listed parameters blanked; unchanged text when none is listed. */
export function scrubQueryString(query: string): string {
	const params = new URLSearchParams(query);
	let changed = false;
	for (const name of new Set(params.keys())) {
		if (SCRUBBED_QUERY_KEYS.has(name.toLowerCase())) {
			params.set(name, SCRUBBED);
			changed = true;
		}
	}
	return changed ? params.toString() : query;
}

/** Scrubs the query of any text that holds a "?", up to the "#" after it. */
export function scrubUrlString(text: string): string {
	const q = text.indexOf('?');
	if (q < 0) return text;
	const hash = text.indexOf('#', q + 1);
	const end = hash < 0 ? text.length : hash;
	return text.slice(0, q + 1) + scrubQueryString(text.slice(q + 1, end)) + text.slice(end);
}

function scrub(value: unknown, seen: WeakSet<object>, depth: number): unknown {
	if (value === null || value === undefined) return value;
	if (typeof value === 'string') return scrubUrlString(value);
	if (typeof value !== 'object') return value;
	if (seen.has(value)) return '[Circular]';
	if (depth >= MAX_DEPTH) return '[Truncated]';
	seen.add(value);
	try {
		if (Array.isArray(value)) return value.map((item) => scrub(item, seen, depth + 1));
		const out: Record<string, unknown> = {};
		for (const [key, inner] of Object.entries(value)) {
			if (SCRUBBED_KEYS.has(key)) out[key] = SCRUBBED;
			else if (key === 'query_string' && typeof inner === 'string') out[key] = scrubQueryString(inner);
			else out[key] = scrub(inner, seen, depth + 1);
		}
		return out;
	} finally {
		// Only the current path counts as a cycle: the same object twice side by side is fine.
		seen.delete(value);
	}
}

/** A scrubbed copy of any value; the input is left as it was. */
export function scrubErrorReport<T>(value: T): T {
	return scrub(value, new WeakSet(), 0) as T;
}
