// The pager's items: which page numbers it shows and where it puts an ellipsis.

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
