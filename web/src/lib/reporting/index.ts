// Error reporting: off unless the build sets a DSN; everything sent is scrubbed first.
import * as Sentry from '@sentry/svelte';
import type { ErrorEvent, Event as SentryEvent, EventHint } from '@sentry/svelte';

type TransactionEvent = Parameters<NonNullable<Sentry.BrowserOptions['beforeSendTransaction']>>[0];
import { DESKTOP_APP_VERSION, isDesktopShell } from '$lib/env';
import { scrubErrorReport, scrubUrlString } from './scrub';

export { scrubErrorReport } from './scrub';

export const MISSING_ENVIRONMENT_MESSAGE =
	'PUBLIC_SENTRY_DSN is set but PUBLIC_SENTRY_ENVIRONMENT is missing. Both must be injected together at build time (CI/CD pipeline).';

export interface ReportingEnv {
	PUBLIC_SENTRY_DSN?: string;
	PUBLIC_SENTRY_ENVIRONMENT?: string;
}

let enabled = false;

export function isReportingEnabled(): boolean {
	return enabled;
}

/** Scrubs the parts of an event that may carry personal data. */
export function scrubEvent<T extends SentryEvent>(event: T): T {
	const out = { ...event };
	if (out.request !== undefined) out.request = scrubErrorReport(out.request);
	if (out.extra !== undefined) out.extra = scrubErrorReport(out.extra);
	// Messages and exception texts often quote URLs (an OAuth callback's code and state).
	if (typeof out.message === 'string') out.message = scrubUrlString(out.message);
	if (out.logentry?.message) out.logentry = { ...out.logentry, message: scrubUrlString(out.logentry.message) };
	if (out.exception?.values)
		out.exception = {
			...out.exception,
			values: out.exception.values.map((v) => (typeof v.value === 'string' ? { ...v, value: scrubUrlString(v.value) } : v))
		};
	return out;
}

export interface InitOptions {
	/** Replaces the SDK's transport (tests). */
	transport?: Sentry.BrowserOptions['transport'];
	integrations?: Sentry.BrowserOptions['integrations'];
}

/** Runs while the client entry is evaluated, before the first navigation. */
export function initReporting(env: ReportingEnv, options: InitOptions = {}): void {
	const dsn = env.PUBLIC_SENTRY_DSN ?? '';
	const environment = env.PUBLIC_SENTRY_ENVIRONMENT ?? '';
	if (!dsn) return;
	if (!environment) throw new Error(MISSING_ENVIRONMENT_MESSAGE);
	Sentry.init({
		dsn,
		environment,
		tracesSampleRate: environment === 'prod' ? 0.1 : 1,
		// No default personal data: no user fields, cookies, headers or bodies.
		dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: true },
		integrations: options.integrations ?? [Sentry.browserTracingIntegration()],
		transport: options.transport,
		beforeSend: (event: ErrorEvent, _hint: EventHint) => scrubEvent(event),
		beforeBreadcrumb: (breadcrumb) => scrubErrorReport(breadcrumb),
		beforeSendTransaction: (event: TransactionEvent) => scrubErrorReport(event)
	});
	enabled = true;
	if (isDesktopShell()) {
		Sentry.setTag('runtime', 'desktop');
		Sentry.setTag('desktop_version', DESKTOP_APP_VERSION);
	}
}

export interface ReportContext {
	level?: Sentry.SeverityLevel;
	tags?: Record<string, string>;
	extra?: Record<string, unknown>;
}

export function reportMessage(message: string, context: ReportContext = {}): void {
	if (!enabled) return;
	Sentry.captureMessage(message, { level: context.level ?? 'info', tags: context.tags, extra: context.extra });
}

export function reportException(error: unknown, context: ReportContext = {}): void {
	if (!enabled) return;
	Sentry.captureException(error, { level: context.level ?? 'error', tags: context.tags, extra: context.extra });
}

export function addReportBreadcrumb(breadcrumb: Sentry.Breadcrumb): void {
	if (!enabled) return;
	Sentry.addBreadcrumb(breadcrumb);
}

/** The router's error hook: unexpected route errors, except client errors 400–499. */
export function handleRouteError(error: unknown, status: number): void {
	if (!(status >= 400 && status <= 499)) reportException(error);
	console.error(error);
}
