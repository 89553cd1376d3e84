// The local fake service for the Chromium suites: started once per suite with the build as
// its web root, reset before each test, with its control API, its request log and a fake
// desktop host that keeps the session token in memory.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import type { Page } from 'playwright-core';
import { BUILD, launch, serveBuild, type Launched, type Site } from './harness';

const servicePath = resolve(process.cwd(), '../fake-service/src/server.mjs');
const SHOTS = process.env.NUVRA_SCREENSHOTS;

export interface Running {
	origin: string;
	port: number;
	service: { accounts: { demo: { email: string; password: string } } };
	close(): Promise<void>;
}

export interface FakeServiceSuite {
	fake: Running;
	site: Site;
	chromium: Launched;
	control(method: string, path: string, body?: unknown): Promise<any>;
	/** Saves a screenshot when NUVRA_SCREENSHOTS names a folder. */
	shot(page: Page, name: string): Promise<void>;
}

export function useFakeService(): FakeServiceSuite {
	const suite = {} as FakeServiceSuite;
	suite.control = async (method, path, body) => {
		const response = await fetch(`${suite.fake.origin}/__control/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
		const text = await response.text();
		return text ? JSON.parse(text) : null;
	};
	suite.shot = async (page, name) => {
		if (!SHOTS) return;
		mkdirSync(SHOTS, { recursive: true });
		await page.waitForTimeout(300);
		await page.screenshot({ path: `${SHOTS}/${name}.png` });
	};
	beforeAll(async () => {
		process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0'; // the control API from node; the fake's test CA
		const { startFakeService } = await import(/* @vite-ignore */ servicePath);
		suite.site = await serveBuild({ connectSrc: ['https://localhost:8443'] });
		suite.fake = await startFakeService({ port: 0, webRoot: BUILD, appOrigins: [suite.site.origin], tlsDir: join(tmpdir(), `nuvra-fake-service-test-tls-${process.getuid?.() ?? 0}`) });
		suite.chromium = await launch([`--host-resolver-rules=MAP localhost:8443 127.0.0.1:${suite.fake.port}`]);
	}, 60000);
	afterAll(async () => {
		await suite.chromium?.close();
		await suite.fake?.close();
		await suite.site?.close();
	});
	beforeEach(async () => {
		await suite.control('POST', 'reset');
		await suite.control('PUT', 'cors', { origins: [suite.site.origin] });
	});
	return suite;
}

/** A fake desktop host: an in-memory keyring, the native revocations, install status. */
export function desktopHost(options: { keyring?: string | null; install?: Record<string, unknown> } = {}) {
	const state = { keyring: options.keyring ?? null, calls: [] as { cmd: string; args: any }[] };
	const answer = (cmd: string, args: any) => {
		state.calls.push({ cmd, args });
		switch (cmd) {
			case 'plugin:session-store|session_credentials_load':
				return state.keyring;
			case 'plugin:session-store|session_credentials_store':
				state.keyring = args.token ?? null;
				return null;
			case 'get_install_location_status':
				return options.install ?? { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] };
			default:
				return null;
		}
	};
	return { state, answer };
}
