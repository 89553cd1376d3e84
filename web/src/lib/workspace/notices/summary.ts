// The notices summary the signed-in layout loads: the alerts and notifications the shell's
// button and panel show and the notices page lists.

export interface NoticeAlert {
	id: string | number;
	alert_type: string;
	display_context?: string;
	[key: string]: unknown;
}

export interface NoticeNotification {
	title?: string;
	message?: string;
	[key: string]: unknown;
}

export interface NoticesSummary {
	alerts: NoticeAlert[];
	notifications: NoticeNotification[];
	total_active_count: number;
}
