/** A document title: the page's own text, an em dash and the product name. */
export function pageTitle(text: string): string {
	return `${text} — Nuvra`;
}
