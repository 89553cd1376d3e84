// The local service for browser tests: a fake-service process on a free loopback port that
// also serves the built front end at its own origin (browser mode: page, cookies and API on
// one origin). In the fake-desktop mode the page comes from the plain build server and its
// API origin (https://localhost:8443, compiled in) is routed to this process.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { BrowserContext } from 'playwright-core';
import { BUILD } from './harness';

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
	const args = [MAIN, '--port', '0', '--host', 'localhost', '--tls-dir', tls, '--web-root', BUILD, '--exit-on-stdin-close', '--demo-password', DEMO_PASSWORD];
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
			const req = request(`${origin}/__control/${path}`, { method, rejectUnauthorized: false, headers: { 'content-type': 'application/json' } }, (r) => {
				let text = '';
				r.on('data', (d) => (text += d));
				r.on('end', () => res(text ? JSON.parse(text) : null));
			});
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
			await route.abort('connectionreset');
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
	const r = await context.request.post(`${service.origin}/_allauth/browser/v1/auth/login`, { data: demo, headers: { 'x-csrftoken': csrf }, ignoreHTTPSErrors: true });
	if (r.status() !== 200) throw new Error(`browser sign-in: ${r.status()} ${await r.text()}`);
}
