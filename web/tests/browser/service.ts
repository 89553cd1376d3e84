// The local service for browser tests: a fake-service process on a free loopback port that
// also serves the built front end at its own origin (browser mode: page, cookies and API on
// one origin). In the fake-desktop mode the page comes from the plain build server and its
// API origin (https://localhost:8443, compiled in) is routed to this process.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { BUILD, launch, openPage, serveBuild, type Launched, type Site } from './harness';

const MAIN = resolve(process.cwd(), '../fake-service/src/main.mjs');
export const DEMO_PASSWORD = 'demo-pass-1234';
export const DESKTOP_API_ORIGIN = 'https://localhost:8443';

export interface Service {
	origin: string;
	control(method: string, path: string, body?: unknown): Promise<any>;
	close(): Promise<void>;
}

export async function startService(appOrigins: string[] = []): Promise<Service> {
	const tls = mkdtempSync(join(tmpdir(), 'nuvra-shell-tls-'));
	const args = [
		MAIN,
		'--port',
		'0',
		'--host',
		'localhost',
		'--tls-dir',
		tls,
		'--web-root',
		BUILD,
		'--exit-on-stdin-close',
		'--demo-password',
		DEMO_PASSWORD,
		'--strict'
	];
	for (const origin of appOrigins) args.push('--app-origin', origin);
	const child: ChildProcess = spawn('node', args, { stdio: ['pipe', 'pipe', 'inherit'] });
	const port = await new Promise<number>((res, rej) => {
		let out = '';
		child.stdout!.on('data', (d) => {
			out += d;
			const m = /LISTENING (\d+)/.exec(out);
			if (m && /CA \S+/.test(out)) res(Number(m[1]));
		});
		child.once('exit', (code) => rej(new Error(`fake service ended: ${code}`)));
	});
	const origin = `https://localhost:${port}`;
	// The control API is plain JSON; the test CA is ours, so trust is relaxed for it alone.
	const control = async (method: string, path: string, body?: unknown) => {
		const { request } = await import('node:https');
		return new Promise((res, rej) => {
			const req = request(
				`${origin}/__control/${path}`,
				{ method, rejectUnauthorized: false, headers: { 'content-type': 'application/json' } },
				(r) => {
					let text = '';
					r.on('data', (d) => (text += d));
					r.on('end', () => res(text ? JSON.parse(text) : null));
				}
			);
			req.on('error', rej);
			req.end(body === undefined ? undefined : JSON.stringify(body));
		});
	};
	return {
		origin,
		control,
		async close() {
			child.stdin!.end();
			await new Promise((r) => (child.exitCode !== null ? r(null) : child.once('exit', r)));
			rmSync(tls, { recursive: true, force: true });
		}
	};
}

/** Routes the desktop build's API origin to the test's service. */
export async function routeDesktopApi(context: BrowserContext, service: Service): Promise<void> {
	await context.route(`${DESKTOP_API_ORIGIN}/**`, async (route) => {
		const url = route.request().url().replace(DESKTOP_API_ORIGIN, service.origin);
		try {
			const response = await route.fetch({ url });
			await route.fulfill({ response });
		} catch {
			// The fetch failed, or the page went away mid-answer: then the route may already be
			// answered or gone, and there is nobody left to tell.
			await route.abort('connectionreset').catch(() => {});
		}
	});
}

export interface Credentials {
	email: string;
	password: string;
}

/** Signs an account (the demo's by default) in with the app flavour; the token the desktop keyring would hold. */
export async function demoAppToken(context: BrowserContext, service: Service, who?: Credentials): Promise<string> {
	const demo = who ?? (await service.control('GET', 'accounts/demo'));
	const r = await context.request.post(`${service.origin}/_allauth/app/v1/auth/login`, { data: demo, ignoreHTTPSErrors: true });
	const body = await r.json();
	return body.meta.session_token;
}

/** Signs an account (the demo's by default) in with the browser flavour: the context then holds its cookies. */
export async function demoBrowserSignIn(context: BrowserContext, service: Service, who?: Credentials): Promise<void> {
	const demo = who ?? (await service.control('GET', 'accounts/demo'));
	await context.request.get(`${service.origin}/_allauth/browser/v1/auth/session`, { ignoreHTTPSErrors: true });
	const csrf = (await context.cookies(service.origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
	const r = await context.request.post(`${service.origin}/_allauth/browser/v1/auth/login`, {
		data: demo,
		headers: { 'x-csrftoken': csrf },
		ignoreHTTPSErrors: true
	});
	if (r.status() !== 200) throw new Error(`browser sign-in: ${r.status()} ${await r.text()}`);
}

export type Mode = 'browser' | 'desktop';

export interface OpenOptions {
	signedIn?: boolean;
	as?: Credentials;
	viewport?: { width: number; height: number };
	locale?: string;
	/** Answers the opener's open_url; a promise holds the opening until it settles. */
	openUrl?: () => unknown;
	/** Runs before the first page script (session storage, cookies). */
	init?: () => void;
	/** Answers host commands before the defaults (e.g. the native Google sign-in, a raw-body
	 * save with its headers); undefined falls through to the defaults, then null. */
	answer?: (cmd: string, args: unknown, options?: { headers?: Record<string, string> }) => unknown;
}

export interface Opened {
	context: BrowserContext;
	page: Page;
	/** Every command the page sent to the fake desktop host. */
	calls: Array<{ cmd: string; args: unknown; options?: { headers?: Record<string, string> } }>;
	origin: string;
	/** Sets the account's language (desktop mode, signed in). */
	setLanguage(language: string): Promise<void>;
}

export interface ServiceSite {
	site: Site;
	service: Service;
	chromium: Launched;
}

/** The build server, the local service and Chromium around the suite that calls it; the service is reset before each test. */
export function useServiceSite(): ServiceSite {
	const env = {} as ServiceSite;
	beforeAll(async () => {
		env.site = await serveBuild();
		env.service = await startService([env.site.origin]);
		env.chromium = await launch();
	}, 60000);
	afterAll(async () => {
		await env.chromium?.close();
		await env.service?.close();
		await env.site?.close();
	});
	beforeEach(async () => {
		await env.service.control('POST', 'reset');
	});
	afterEach(async () => {
		await expectNoContractViolations(env.service);
	});
	return env;
}

/** The service runs strict: every request the page sent and every answer it got must be the document's. */
export async function expectNoContractViolations(service: Service): Promise<void> {
	const { violations } = await service.control('GET', 'violations');
	const drift = violations.filter((v: { code: string }) => v.code === 'request_contract' || v.code === 'response_schema');
	if (drift.length)
		throw new Error(
			`requests or answers outside api/service.openapi.yaml:\n${drift.map((v: { method: string; path: string; detail: string }) => `${v.method} ${v.path}: ${v.detail}`).join('\n')}`
		);
}

/** What Chromium adds to a fetch of its own; the local service's presigned targets tolerate these. */
export const BROWSER_HEADERS = [
	'connection',
	'accept',
	'accept-encoding',
	'accept-language',
	'user-agent',
	'origin',
	'referer',
	'cache-control',
	'pragma',
	'sec-ch-ua',
	'sec-ch-ua-mobile',
	'sec-ch-ua-platform',
	'sec-fetch-site',
	'sec-fetch-mode',
	'sec-fetch-dest',
	'priority'
];

export interface MicrophoneSiteOptions {
	/** What the fake microphone says (espeak-ng), at 48 kHz mono. */
	words: string;
	/** Seconds of silence after each saying (0.3 s come before it), and how often it repeats. */
	silenceAfter?: number;
	repeat?: number;
	/** The desktop build's API origin (https://localhost:8443) reaches this service instead of nowhere, its WebSocket included. */
	apiOriginToService?: boolean;
}

/**
 * The service site of `useServiceSite` with Chromium's fake microphone playing spoken words.
 * The clip is made before the browser starts and removed with the site.
 */
export function useMicrophoneSite(options: MicrophoneSiteOptions): ServiceSite {
	const env = {} as ServiceSite;
	let fixtures = '';
	beforeAll(async () => {
		fixtures = mkdtempSync(join(tmpdir(), 'nuvra-microphone-'));
		const speech = join(fixtures, 'speech.wav');
		execFileSync('espeak-ng', ['-w', join(fixtures, 'raw.wav'), options.words]);
		execFileSync('sox', [
			join(fixtures, 'raw.wav'),
			'-r',
			'48000',
			'-c',
			'1',
			'-b',
			'16',
			speech,
			'pad',
			'0.3',
			String(options.silenceAfter ?? 0.7),
			'repeat',
			String(options.repeat ?? 12)
		]);
		// As the desktop host's policy when the page reaches the API origin: it and its WebSocket.
		env.site = await serveBuild(options.apiOriginToService ? { connectSrc: ['https://localhost:8443', 'wss://localhost:8443'] } : {});
		env.service = await startService([env.site.origin]);
		const target = options.apiOriginToService ? `127.0.0.1:${new URL(env.service.origin).port}` : '127.0.0.1:9';
		env.chromium = await launch([
			`--host-resolver-rules=MAP localhost:8443 ${target}`,
			'--use-fake-device-for-media-stream',
			'--use-fake-ui-for-media-stream',
			`--use-file-for-fake-audio-capture=${speech}`,
			'--autoplay-policy=no-user-gesture-required'
		]);
	}, 60000);
	afterAll(async () => {
		await env.chromium?.close();
		await env.service?.close();
		await env.site?.close();
		if (fixtures) rmSync(fixtures, { recursive: true, force: true });
	});
	beforeEach(async () => {
		await env.service.control('POST', 'reset');
	});
	afterEach(async () => {
		await expectNoContractViolations(env.service);
	});
	return env;
}

/**
 * A page signed in (unless told otherwise) with the demo account or the given one: in a browser
 * the page comes from the service's own origin; in the fake desktop host from the build server,
 * with a keyring that holds the app-flavour token.
 */
export async function openAccount(env: ServiceSite, mode: Mode, options: OpenOptions = {}): Promise<Opened> {
	const calls: Opened['calls'] = [];
	let token: string | null = null;
	const { context, page } = await openPage(env.chromium, {
		desktop: mode === 'desktop',
		viewport: options.viewport,
		locale: options.locale,
		answer: (cmd, args, invokeOptions) => {
			calls.push({ cmd, args, options: invokeOptions });
			const own = options.answer?.(cmd, args, invokeOptions);
			if (own !== undefined) return own;
			if (cmd === 'plugin:session-store|session_credentials_load') return token;
			if (cmd === 'plugin:session-store|session_credentials_store') {
				token = (args as { token: string | null }).token;
				return null;
			}
			if (cmd === 'get_install_location_status') return { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] };
			if (cmd === 'plugin:opener|open_url') return options.openUrl?.() ?? null;
			return null;
		}
	});
	if (process.env.SHELL_DEBUG) {
		page.on('console', (m) => console.log(`[page ${m.type()}] ${m.text()}`));
		page.on('requestfailed', (r) => console.log(`[failed] ${r.url()} ${r.failure()?.errorText}`));
	}
	if (options.init) await context.addInitScript(options.init);
	if (mode === 'desktop') {
		await routeDesktopApi(context, env.service);
		if (options.signedIn !== false) token = await demoAppToken(context, env.service, options.as);
	} else if (options.signedIn !== false) await demoBrowserSignIn(context, env.service, options.as);
	const setLanguage = async (language: string) => {
		const r = await context.request.patch(`${env.service.origin}/api/accounts/me/`, {
			data: { language },
			headers: { 'x-session-token': token ?? '', 'x-desktop-version': '0.5.2' },
			ignoreHTTPSErrors: true
		});
		if (r.status() !== 200) throw new Error(`language: ${r.status()}`);
	};
	return { context, page, calls, origin: mode === 'desktop' ? env.site.origin : env.service.origin, setLanguage };
}
