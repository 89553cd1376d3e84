// Page numbers in the address, shared by the workspace's lists (the pager's items are the kit's:
// components/ui/pager).

/** The page the address asks for: 1 without `page`, the number when positive, else null (redirect). */
export function pageFromUrl(url: URL): number | null {
	const raw = url.searchParams.get('page');
	if (raw === null) return 1;
	return /^[1-9]\d*$/.test(raw) && Number.isSafeInteger(Number(raw)) ? Number(raw) : null;
}

/** The same address without `page`, other parameters kept. */
export function withoutPage(url: URL): string {
	const next = new URL(url);
	next.searchParams.delete('page');
	return `${next.pathname}${next.search}`;
}

/** The address of page `n`: without the parameter for 1 or less. */
export function pageHref(url: URL, n: number): string {
	const next = new URL(url);
	if (n <= 1) next.searchParams.delete('page');
	else next.searchParams.set('page', String(n));
	return `${next.pathname}${next.search}`;
}

export const totalPages = (count: number, size: number): number => Math.max(1, Math.ceil(count / size));
