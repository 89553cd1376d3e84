// What the notifications button and panel show of the notices summary.

import type { NoticesSummary } from '$lib/workspace/notices/summary';

export type { NoticeAlert, NoticeNotification, NoticesSummary } from '$lib/workspace/notices/summary';

export const emptyNotices = (): NoticesSummary => ({ alerts: [], notifications: [], total_active_count: 0 });

/** The badge text: nothing at 0 (or a nonsense count), the count up to 99, then "99+". */
export function noticeBadgeText(count: number): string | null {
	if (!Number.isFinite(count) || count <= 0) return null;
	return count > 99 ? '99+' : String(Math.floor(count));
}

/**
 * How many of the counted notices the panel does not list (notifications, alerts of a kind it
 * cannot draw): said above "See all", so the panel and the badge never disagree.
 */
export function unlistedNoticeCount(summary: NoticesSummary, listed: number): number {
	const total = Number.isFinite(summary.total_active_count) ? Math.floor(summary.total_active_count) : 0;
	return Math.max(0, total - listed);
}
