// Page numbers in the address and the pager's items, shared by the workspace's lists.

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

export type PagerItem = { kind: 'page'; page: number } | { kind: 'ellipsis'; key: string };

/** First, last, the current page with one sibling each side, and ellipses for the gaps. */
export function pagerItems(current: number, total: number, siblings = 1): PagerItem[] {
	const shown = new Set<number>([1, total]);
	for (let p = current - siblings; p <= current + siblings; p++) if (p >= 1 && p <= total) shown.add(p);
	const pages = [...shown].sort((a, b) => a - b);
	const items: PagerItem[] = [];
	pages.forEach((page, i) => {
		const gap = i > 0 ? page - pages[i - 1] : 1;
		if (gap === 2) items.push({ kind: 'page', page: page - 1 });
		else if (gap > 2) items.push({ kind: 'ellipsis', key: `gap-${page}` });
		items.push({ kind: 'page', page });
	});
	return items;
}
