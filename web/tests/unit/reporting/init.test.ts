import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Sentry from '@sentry/svelte';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

const DSN = 'https://0123456789abcdef0123456789abcdef@ingest.reports.example/42';

async function fresh() {
	vi.resetModules();
	return import('$lib/reporting');
}

function captureTransport() {
	const sent: any[] = [];
	const transport = () => ({
		send: async (envelope: any) => {
			sent.push(envelope);
			return { statusCode: 200 };
		},
		flush: async () => true
	});
	return { sent, transport };
}

function clearScopes() {
	for (const scope of [Sentry.getIsolationScope()]) {
		scope.setTags({ runtime: undefined, desktop_version: undefined });
		scope.clearBreadcrumbs();
	}
}

const events = (sent: any[]) =>
	sent
		.flatMap((envelope) => envelope[1])
		.map((item: any) => item[1])
		.filter((p: any) => p?.event_id);

beforeEach(clearScopes);
afterEach(async () => {
	await Sentry.close();
	clearScopes();
	removeFakeHost(window);
});

describe('reporting set-up', () => {
	it('stays off without a DSN: report calls do nothing and the hook only logs', async () => {
		const reporting = await fresh();
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		reporting.initReporting({ PUBLIC_SENTRY_DSN: '', PUBLIC_SENTRY_ENVIRONMENT: 'prod' });
		expect(reporting.isReportingEnabled()).toBe(false);
		reporting.handleRouteError(new Error('boom'), 500);
		reporting.reportMessage('nothing');
		expect(Sentry.getClient()).toBeUndefined();
		expect(error).toHaveBeenCalled();
		error.mockRestore();
	});

	it('refuses a DSN without an environment with the exact message', async () => {
		const reporting = await fresh();
		expect(() => reporting.initReporting({ PUBLIC_SENTRY_DSN: DSN })).toThrow(
			'PUBLIC_SENTRY_DSN is set but PUBLIC_SENTRY_ENVIRONMENT is missing. Both must be injected together at build time (CI/CD pipeline).'
		);
	});

	const hookCases: Array<[number, boolean]> = [
		[404, false],
		[400, false],
		[499, false],
		[500, true],
		[503, true],
		[302, true]
	];
	for (const [status, reported] of hookCases)
		it(`the router hook ${reported ? 'reports' : 'does not report'} status ${status}`, async () => {
			const reporting = await fresh();
			const { sent, transport } = captureTransport();
			reporting.initReporting({ PUBLIC_SENTRY_DSN: DSN, PUBLIC_SENTRY_ENVIRONMENT: 'test' }, { transport, integrations: [] });
			const error = vi.spyOn(console, 'error').mockImplementation(() => {});
			reporting.handleRouteError(new Error('x'), status);
			await Sentry.flush(1000);
			expect(events(sent).filter((e: any) => e.exception)).toHaveLength(reported ? 1 : 0);
			expect(error).toHaveBeenCalledTimes(1);
			error.mockRestore();
		});

	it('scrubs extra, request, message and exception texts before sending; tags the desktop shell', async () => {
		installFakeHost(window);
		const reporting = await fresh();
		const { sent, transport } = captureTransport();
		reporting.initReporting({ PUBLIC_SENTRY_DSN: DSN, PUBLIC_SENTRY_ENVIRONMENT: 'test' }, { transport, integrations: [] });
		reporting.reportException(new Error('callback failed: /auth/provider/callback?code=abc&state=s1'), {
			tags: { feature: 'auth' },
			extra: { notes: 'clinical', patient: { first_name: 'Ada', age: 40 }, code: 'validation_error' }
		});
		await Sentry.flush(1000);
		const event = sent
			.flatMap((envelope) => envelope[1])
			.map((item: any) => item[1])
			.find((p: any) => p?.exception);
		expect(event.extra).toEqual({ notes: '[scrubbed]', patient: { first_name: '[scrubbed]', age: 40 }, code: 'validation_error' });
		expect(event.exception.values[0].value).toBe('callback failed: /auth/provider/callback?code=%5Bscrubbed%5D&state=%5Bscrubbed%5D');
		expect(event.tags).toMatchObject({ feature: 'auth', runtime: 'desktop', desktop_version: expect.stringMatching(/^\d+\.\d+\.\d+$/) });
		expect(event.user?.ip_address).toBeUndefined();
		if (event.request?.url) expect(event.request.url).not.toMatch(/token=[^%]/);
	});

	it('a browser page gets no runtime or version tag', async () => {
		const reporting = await fresh();
		const { sent, transport } = captureTransport();
		reporting.initReporting({ PUBLIC_SENTRY_DSN: DSN, PUBLIC_SENTRY_ENVIRONMENT: 'test' }, { transport, integrations: [] });
		reporting.reportMessage('hello', { level: 'warning' });
		await Sentry.flush(1000);
		const event = sent
			.flatMap((envelope) => envelope[1])
			.map((item: any) => item[1])
			.find((p: any) => p?.message);
		expect(event.level).toBe('warning');
		expect(event.tags?.runtime).toBeUndefined();
		expect(event.tags?.desktop_version).toBeUndefined();
	});

	it('scrubs breadcrumbs before they are recorded', async () => {
		const reporting = await fresh();
		const { sent, transport } = captureTransport();
		reporting.initReporting({ PUBLIC_SENTRY_DSN: DSN, PUBLIC_SENTRY_ENVIRONMENT: 'test' }, { transport, integrations: [] });
		reporting.addReportBreadcrumb({
			category: 'navigation',
			data: { to: '/auth/provider/callback?code=xyz&state=1&page=2#top', transcript: 'hi' }
		});
		reporting.reportMessage('after');
		await Sentry.flush(1000);
		const event = sent
			.flatMap((envelope) => envelope[1])
			.map((item: any) => item[1])
			.find((p: any) => p?.message);
		const crumb = event.breadcrumbs.find((b: any) => b.category === 'navigation');
		expect(crumb.data).toEqual({
			to: '/auth/provider/callback?code=%5Bscrubbed%5D&state=%5Bscrubbed%5D&page=2#top',
			transcript: '[scrubbed]'
		});
	});
});
