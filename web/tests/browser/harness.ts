import { afterAll, beforeAll } from 'vitest';
// Browser tests: the built front end served the way the desktop host serves it (lookup
// chain, media types, the security policy with the inline-script hashes on HTML answers),
// driven by Debian's Chromium through playwright-core.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { installFakeHost } from '../support/fake-host.js';

export const CHROMIUM = '/usr/bin/chromium';
export const BUILD = resolve(process.cwd(), 'build');
const missing = [
	existsSync(CHROMIUM) ? null : `Chromium at ${CHROMIUM} (scripts/setup installs it)`,
	existsSync(join(BUILD, 'index.html')) ? null : `the front-end build in ${BUILD} (npm run build)`
].filter((m): m is string => m !== null);
// A suite that cannot run fails with the reason, unless skipping was asked for
// (NUVRA_ALLOW_SKIP=chromium or all).
const allowSkip = (process.env.NUVRA_ALLOW_SKIP ?? '').split(/[\s,]+/).some((w) => w === 'chromium' || w === 'all');
export const canRun = missing.length === 0 || !allowSkip;
function requireChromium(): void {
	if (missing.length > 0)
		throw new Error(
			`the Chromium suites cannot run: missing ${missing.join(' and ')} (set NUVRA_ALLOW_SKIP=chromium to skip them on purpose)`
		);
}

const TYPES: Record<string, string> = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.woff2': 'font/woff2',
	'.png': 'image/png',
	'.ico': 'image/x-icon',
	'.svg': 'image/svg+xml'
};

const sha256 = (text: string | Buffer) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

function filesOf(dir: string, prefix = ''): string[] {
	return readdirSync(dir).flatMap((name) => {
		const full = join(dir, name);
		return statSync(full).isDirectory() ? filesOf(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
	});
}

export function inlineScripts(html: string): string[] {
	return [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)].filter((m) => !/\ssrc=/.test(m[1] ?? '')).map((m) => m[2]);
}

/**
 * Moves a page's paused clock on by `ms`, which must make the page read `path` once, and
 * returns when the page has taken the answer in. The service counts a read when its request
 * arrives; moving the clock again before the page has handled the answer would skip (an
 * interval while a read is in flight) or shift (a timer set from the answer) its next read, so
 * a test of a polling schedule moves the clock only from a settled page.
 */
export async function runForRead(page: Page, ms: number, path: string): Promise<void> {
	const answered = page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === 'GET');
	await page.clock.runFor(ms);
	await (await answered).finished();
	// A few turns of the page's own task queue, which the paused clock does not hold.
	for (let i = 0; i < 3; i++) {
		await page.evaluate(
			() =>
				new Promise<void>((done) => {
					const channel = new MessageChannel();
					channel.port1.onmessage = () => done();
					channel.port2.postMessage(null);
				})
		);
	}
}

/**
 * Returns once the page is ready for a picture: its fonts loaded and every finite animation or
 * transition ended (a spinner's endless one aside), however long a loaded machine takes.
 */
export async function settled(page: Page): Promise<void> {
	await page.evaluate(() => document.fonts.ready);
	await page.waitForFunction(
		() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
		undefined,
		{ polling: 'raf', timeout: 15_000 }
	);
}

export interface Site {
	origin: string;
	/** Extra answers for test-only paths, e.g. fixture pages. */
	extra: Map<string, { type: string; body: string | Buffer }>;
	close(): Promise<void>;
}

export async function serveBuild(options: { connectSrc?: string[] } = {}): Promise<Site> {
	requireChromium();
	// As the desktop host's policy: the page may connect to the API origin.
	const connectSrc = options.connectSrc ?? ['https://localhost:8443'];
	const files = new Map<string, Buffer>();
	for (const key of filesOf(BUILD)) files.set(key, readFileSync(join(BUILD, key)));
	const globalHashes = [...files].filter(([k]) => k.endsWith('.js')).map(([, body]) => sha256(body));
	const pageHashes = new Map<string, string[]>();
	for (const [key, body] of files) if (key.endsWith('.html')) pageHashes.set(key, inlineScripts(body.toString('utf8')).map(sha256));
	const extra = new Map<string, { type: string; body: string | Buffer }>();

	const policy = (key: string) =>
		[
			"default-src 'self'",
			`script-src 'self' ${[...globalHashes, ...(pageHashes.get(key) ?? [])].join(' ')}`,
			"style-src 'self' 'unsafe-inline'",
			"font-src 'self' data:",
			`connect-src 'self'${connectSrc.map((o) => ` ${o}`).join('')}`,
			"img-src 'self' data:",
			"media-src 'self' blob:"
		].join('; ');

	const server: Server = createServer((req, res) => {
		const url = new URL(req.url ?? '/', 'http://x');
		const fixture = extra.get(url.pathname);
		if (fixture) {
			res.writeHead(200, { 'content-type': fixture.type, 'cache-control': 'no-store' });
			res.end(fixture.body);
			return;
		}
		let path = decodeURIComponent(url.pathname).replace(/\/$/, '').replace(/^\//, '');
		if (path === '') path = 'index.html';
		const chain = [`/${path}`, `/${path}.html`, `/${path}/index.html`, '/index.html'];
		const key = chain.find((k) => files.has(k));
		if (!key) {
			res.writeHead(404);
			res.end();
			return;
		}
		const headers: Record<string, string> = {
			'content-type': TYPES[extname(`/${path}`)] ?? TYPES[extname(key)] ?? 'application/octet-stream',
			'cache-control': 'no-store'
		};
		if (key.endsWith('.html')) headers['content-security-policy'] = policy(key);
		res.writeHead(200, headers);
		res.end(files.get(key));
	});
	await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
	const { port } = server.address() as AddressInfo;
	return {
		origin: `http://127.0.0.1:${port}`,
		extra,
		close: () => new Promise((r) => server.close(() => r()))
	};
}

export interface Launched {
	browser: Browser;
	close(): Promise<void>;
}

// The build's API origin is https://localhost:8443; suites that do not give it a service of
// their own see it refuse connections at once (port 9, nothing listens), whatever runs on
// this machine's 8443.
const NO_SERVICE = ['--host-resolver-rules=MAP localhost:8443 127.0.0.1:9'];

export async function launch(extraArgs: string[] = NO_SERVICE): Promise<Launched> {
	requireChromium();
	// Playwright gives every launch a fresh temporary profile of its own.
	const browser = await chromium.launch({
		executablePath: CHROMIUM,
		headless: true,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			...extraArgs
		]
	});
	return {
		browser,
		async close() {
			await browser.close();
		}
	};
}

export interface PageOptions {
	desktop?: boolean;
	/** Answers the fake desktop host's commands. */
	answer?: (cmd: string, args: unknown, options?: { headers?: Record<string, string> }) => unknown;
	storage?: Record<string, string>;
	locale?: string;
	viewport?: { width: number; height: number };
}

/** A fresh context and page; security-policy violations are collected in `violations`. */
export async function openPage(
	launched: Launched,
	options: PageOptions = {}
): Promise<{ context: BrowserContext; page: Page; violations: string[] }> {
	// The local service's certificate comes from its own test CA.
	const context = await launched.browser.newContext({
		viewport: options.viewport ?? { width: 1280, height: 800 },
		locale: options.locale ?? 'en-US',
		ignoreHTTPSErrors: true
	});
	const page = await context.newPage();
	const violations: string[] = [];
	page.on('console', (msg) => {
		if (/Content Security Policy|Refused to/.test(msg.text())) violations.push(msg.text());
	});
	await context.exposeBinding('__cspViolation', (_source, text: string) => void violations.push(text));
	await context.addInitScript(() => {
		document.addEventListener('securitypolicyviolation', (e) =>
			(window as unknown as { __cspViolation: (t: string) => void }).__cspViolation(`${e.violatedDirective} ${e.blockedURI}`)
		);
	});
	if (options.storage)
		await context.addInitScript((entries: Record<string, string>) => {
			if (sessionStorage.getItem('__seeded')) return;
			for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
			sessionStorage.setItem('__seeded', '1');
		}, options.storage);
	if (options.desktop) {
		const answer = options.answer ?? (() => null);
		await context.exposeBinding('__fakeHostAnswer', (_source, cmd: string, args: unknown, options?: { headers?: Record<string, string> }) =>
			answer(cmd, args, options)
		);
		await context.addInitScript({ content: `(${installFakeHost.toString()})(window);` });
	}
	return { context, page, violations };
}

/**
 * Serves the build and launches Chromium around the suite that calls it (in a describe).
 * The returned object's members are ready inside the tests.
 */
export function useChromiumSite(prepare?: (site: Site) => void): { site: Site; chromium: Launched } {
	const env = {} as { site: Site; chromium: Launched };
	beforeAll(async () => {
		env.site = await serveBuild();
		prepare?.(env.site);
		env.chromium = await launch();
	}, 60000);
	afterAll(async () => {
		await env.chromium?.close();
		await env.site?.close();
	});
	return env;
}
