// Which link addresses the notes editor accepts. A URL whose trimmed, lower-cased form
// starts with one of these schemes is refused outright; anything else still has to pass
// the editor toolkit's own validation (an allow-list of protocols, or a relative address).
const REFUSED_SCHEMES = ['javascript:', 'data:', 'vbscript:', 'file:'] as const;

export function isRefusedLinkUrl(url: string): boolean {
	const normalized = url.trim().toLowerCase();
	return REFUSED_SCHEMES.some((scheme) => normalized.startsWith(scheme));
}

/** The link feature's `isAllowedUri`: the refusal list, then the toolkit's default check. */
export function isAllowedLinkUrl(url: string, ctx: { defaultValidate: (url: string) => boolean }): boolean {
	return !isRefusedLinkUrl(url) && ctx.defaultValidate(url);
}
