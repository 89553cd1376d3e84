// @vitest-environment node
// The upgrade page (/desktop-upgrade) with a scripted updater in the fake desktop host, and the
// download page (/download) by platform, in English and French.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { canRun, openPage, settled } from './harness';
import { openAccount, routeDesktopApi, useServiceSite } from './service';

const SHOTS = process.env.NUVRA_SCREENSHOTS ?? resolve(process.cwd(), 'test-artifacts', 'upgrade');
const RELEASES = 'https://localhost:8443/desktop/releases';

const shot = async (page: Page, name: string) => {
	mkdirSync(SHOTS, { recursive: true });
	await settled(page);
	await page.screenshot({ path: `${SHOTS}/${name}.png` });
};

interface Deferred<T> {
	promise: Promise<T>;
	resolve(value: T): void;
	reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

const TEXTS = {
	en: {
		heading: 'Update required',
		versions: 'Current version: 0.5.2. Minimum version: 0.6.0.',
		install: 'Install update',
		installing: 'Installing…',
		downloading: (p: number) => `Downloading… ${p}%`,
		installed: 'Update installed',
		quit: 'Quit Nuvra',
		failed:
			'The automatic update did not work. Uninstall Nuvra, download the latest version with the button below, then install it. If the problem persists, contact support@nuvra.example.',
		noUpdate: 'No compatible update is available yet. Please try again later, or contact support@nuvra.example if this persists.',
		openFailed: (url: string) => `Could not open the download page. Open ${url} in your browser.`
	},
	fr: {
		heading: 'Mise à jour requise',
		versions: 'Version actuelle : 0.5.2. Version minimale : 0.6.0.',
		install: 'Installer la mise à jour',
		installing: 'Installation…',
		downloading: (p: number) => `Téléchargement… ${p} %`,
		installed: 'Mise à jour installée',
		quit: 'Quitter Nuvra',
		failed:
			'La mise à jour automatique n’a pas fonctionné. Désinstallez Nuvra, téléchargez la dernière version avec le bouton ci-dessous, puis installez-la. Si le problème persiste, écrivez à support@nuvra.example.',
		noUpdate:
			'Aucune mise à jour compatible n’est encore disponible. Réessayez plus tard, ou écrivez à support@nuvra.example si le problème persiste.',
		openFailed: (url: string) => `Impossible d’ouvrir la page de téléchargement. Ouvrez ${url} dans votre navigateur.`
	}
} as const;

// French catalogue texts use the typographic apostrophe.
const normalise = (text: string | null) => (text ?? '').replace(/\s+/g, ' ').trim().replace(/'/g, '’');

describe.skipIf(!canRun)('upgrade page', () => {
	const env = useServiceSite();

	/**
	 * A desktop page whose updater commands the test answers through `updater`. The root
	 * layout's own start-up check finds nothing; what the test scripts starts with its click
	 * (`arm`), and `calls` holds the commands from then on.
	 */
	async function openUpgrade(language: 'en' | 'fr', updater: (cmd: string, args: any) => unknown) {
		const calls: Array<{ cmd: string; args: any }> = [];
		let armed = false;
		const { context, page } = await openPage(env.chromium, {
			desktop: true,
			locale: language === 'fr' ? 'fr-FR' : 'en-US',
			answer: (cmd, args) => {
				if (!armed)
					return cmd === 'get_install_location_status'
						? { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] }
						: null;
				calls.push({ cmd, args });
				if (cmd === 'get_install_location_status') return { isSupported: true, isDebugBuild: false, platform: 'macos', reasonCodes: [] };
				if (cmd.startsWith('plugin:updater|') || cmd.startsWith('plugin:process|') || cmd === 'plugin:opener|open_url')
					return updater(cmd, args);
				return null;
			}
		});
		await routeDesktopApi(context, env.service);
		// The first load warms the routed service up: under load its first answer can miss the
		// policy's 2.5 s limit, which leaves the caption out.
		await page.goto(`${env.site.origin}/desktop-upgrade`);
		await page.locator('[data-page="/desktop-upgrade"]').waitFor();
		await page.reload();
		await page.locator('[data-page="/desktop-upgrade"]').waitFor();
		// The start-up check has asked and heard of no update.
		await page.waitForTimeout(500);
		armed = true;
		return { context, page, calls };
	}
	const send = (page: Page, channel: number, message: unknown) =>
		page.evaluate(([id, m]) => (window as any).__fakeHostSend(id, m), [channel, message] as const);
	const installButton = (page: Page) => page.getByTestId('upgrade-install');

	for (const language of ['en', 'fr'] as const) {
		const t = TEXTS[language];

		it(`${language}: downloads with progress, installs, and offers Quit when the relaunch fails`, async () => {
			await env.service.control('PUT', 'version-policy', { min_supported_version: '0.6.0' });
			const download = deferred<number>();
			let channel = 0;
			const { context, page, calls } = await openUpgrade(language, (cmd, args) => {
				if (cmd === 'plugin:updater|check') return { rid: 7, currentVersion: '0.5.2', version: '0.6.0', date: null, body: '' };
				if (cmd === 'plugin:updater|download') {
					channel = Number(String(args.onEvent).split(':')[1]);
					return download.promise;
				}
				if (cmd === 'plugin:updater|install') return null;
				if (cmd === 'plugin:process|restart') throw 'restart failed: the executable is gone';
				return null;
			});
			expect(normalise(await page.locator('h1').textContent())).toBe(t.heading);
			expect(normalise(await page.getByTestId('upgrade-versions').textContent())).toBe(normalise(t.versions));
			expect(normalise(await installButton(page).textContent())).toBe(normalise(t.install));
			await shot(page, `upgrade-required-${language}`);

			await installButton(page).click();
			await expect.poll(() => channel).toBeGreaterThan(0);
			expect(await installButton(page).isDisabled()).toBe(true);
			expect(normalise(await installButton(page).textContent())).toBe(t.installing);
			// A second click while checking starts nothing.
			await installButton(page).click({ force: true });

			await send(page, channel, { event: 'Started', data: { contentLength: 1000 } });
			await expect.poll(async () => normalise(await installButton(page).textContent())).toBe(t.downloading(0));
			await send(page, channel, { event: 'Progress', data: { chunkLength: 254 } });
			await expect.poll(async () => normalise(await installButton(page).textContent())).toBe(t.downloading(25));
			await shot(page, `upgrade-downloading-${language}`);
			await send(page, channel, { event: 'Progress', data: { chunkLength: 900 } });
			await expect.poll(async () => normalise(await installButton(page).textContent())).toBe(t.downloading(100));
			await send(page, channel, { event: 'Finished' });
			await expect.poll(async () => normalise(await installButton(page).textContent())).toBe(t.installing);

			download.resolve(8);
			await page.getByText(t.installed).waitFor();
			await shot(page, `upgrade-installed-${language}`);
			expect(calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);
			expect(calls.find((c) => c.cmd === 'plugin:updater|install')?.args).toEqual({ rid: 7, bytesRid: 8 });
			expect(calls.filter((c) => c.cmd === 'plugin:process|restart')).toHaveLength(1);
			await page.getByTestId('upgrade-quit').click();
			await expect.poll(() => calls.find((c) => c.cmd === 'plugin:process|exit')?.args).toEqual({ code: 0 });
			await context.close();
		}, 60000);

		it(`${language}: a download of unknown size reads "Installing…" throughout`, async () => {
			let channel = 0;
			const download = deferred<number>();
			const { context, page } = await openUpgrade(language, (cmd, args) => {
				if (cmd === 'plugin:updater|check') return { rid: 1, version: '0.6.0' };
				if (cmd === 'plugin:updater|download') {
					channel = Number(String(args.onEvent).split(':')[1]);
					return download.promise;
				}
				return null;
			});
			await installButton(page).click();
			await expect.poll(() => channel).toBeGreaterThan(0);
			await send(page, channel, { event: 'Started', data: { contentLength: null } });
			await send(page, channel, { event: 'Progress', data: { chunkLength: 70000 } });
			await page.waitForTimeout(100);
			expect(normalise(await installButton(page).textContent())).toBe(t.installing);
			download.reject('the update download stalled: no data for 30 s');
			await context.close();
		}, 60000);

		it(`${language}: the notices — no update yet, then the download page that would not open`, async () => {
			const opening = deferred<null>();
			const { context, page, calls } = await openUpgrade(language, (cmd) => {
				if (cmd === 'plugin:updater|check') return null;
				if (cmd === 'plugin:opener|open_url') return opening.promise;
				return null;
			});
			await installButton(page).click();
			await page.locator('[data-notice="no-update"]').waitFor();
			expect(normalise(await page.locator('[data-notice="no-update"]').textContent())).toBe(t.noUpdate);
			expect(await page.locator('[data-notice="check-failed"]').count()).toBe(0);

			const download = page.getByTestId('upgrade-download');
			await download.click();
			await expect.poll(() => download.isDisabled()).toBe(true);
			await download.click({ force: true });
			opening.reject('Not allowed to open url');
			const failed = page.locator('[data-notice="download-open-failed"]');
			await failed.waitFor();
			expect(await download.isDisabled()).toBe(false);
			expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toHaveLength(1);
			expect(calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args).toEqual({ url: 'https://localhost:8443/desktop/download/' });
			// The service's default policy is there: the caption shows, the text names its address.
			expect(await page.getByTestId('upgrade-versions').count()).toBe(1);
			expect(normalise(await failed.textContent())).toBe(normalise(t.openFailed('https://localhost:8443/desktop/download/')));
			const order = await page.locator('[data-notice]').evaluateAll((els) => els.map((e) => e.getAttribute('data-notice')));
			expect(order).toEqual(['no-update', 'download-open-failed']);
			expect(await page.locator('[data-notice="no-update"]').getAttribute('aria-live')).toBe('polite');
			await shot(page, `upgrade-notices-${language}`);
			await context.close();
		}, 60000);
	}

	it('en: three failed attempts show the failure notice above the download notice; without a policy there is no caption', async () => {
		await env.service.control('POST', 'faults', {
			match: { endpoint: 'getDesktopVersionPolicy' },
			action: { status: 500, json: { code: 'boom' } }
		});
		const { context, page, calls } = await openUpgrade('en', (cmd) => {
			if (cmd === 'plugin:updater|check') throw 'the release host could not be reached for the release manifest';
			if (cmd === 'plugin:opener|open_url') throw 'Not allowed to open url';
			return null;
		});
		expect(await page.getByTestId('upgrade-versions').count()).toBe(0);
		await page.getByTestId('upgrade-download').click();
		await page.locator('[data-notice="download-open-failed"]').waitFor();
		await installButton(page).click();
		await page.locator('[data-notice="check-failed"]').waitFor({ timeout: 20000 });
		expect(calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(3);
		const order = await page.locator('[data-notice]').evaluateAll((els) => els.map((e) => e.getAttribute('data-notice')));
		expect(order).toEqual(['check-failed', 'download-open-failed']);
		expect(normalise(await page.locator('[data-notice="check-failed"]').textContent())).toBe(normalise(TEXTS.en.failed));
		await shot(page, 'upgrade-check-failed-en');
		await context.close();
	}, 60000);

	it('in a browser the install button ends with the failure notice', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.goto(`${env.service.origin}/desktop-upgrade`);
		await page.getByTestId('upgrade-install').click();
		await page.locator('[data-notice="check-failed"]').waitFor();
		await context.close();
	}, 30000);
});

describe.skipIf(!canRun)('download page', () => {
	const env = useServiceSite();
	const AGENTS = {
		macos: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/120 Safari/537.36',
		windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36',
		linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36',
		unknown: 'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120 Safari/537.36',
		both: 'Mozilla/5.0 (Macintosh; Windows emulation) AppleWebKit/537.36'
	};
	const TEXT = {
		en: {
			title: 'Download Nuvra Desktop — Nuvra',
			macos: 'Download for macOS (Apple Silicon + Intel)',
			windows: 'Download for Windows (x64)',
			linux: 'Download for Linux (Debian, Ubuntu: .deb)',
			linuxHint:
				'Open the downloaded file with the Software app, or install it in a terminal with sudo apt install ./nuvra-desktop_0.5.2_amd64.deb.',
			lead: 'The native app for macOS, Windows and Linux. Local capture, AI transcription, real-time copilot.',
			choose: 'Choose your platform',
			windowsHint: 'Run the installer. If Windows SmartScreen shows a warning, click "More info" then "Run anyway".'
		},
		fr: {
			title: 'Télécharger Nuvra Desktop — Nuvra',
			macos: 'Télécharger pour macOS (Apple Silicon + Intel)',
			windows: 'Télécharger pour Windows (x64)',
			linux: 'Télécharger pour Linux (Debian, Ubuntu : .deb)',
			linuxHint:
				'Ouvrez le fichier téléchargé avec l’application Logiciels, ou installez-le dans un terminal avec sudo apt install ./nuvra-desktop_0.5.2_amd64.deb.',
			lead: 'L’application native pour macOS, Windows et Linux. Enregistrement local, transcription IA, copilote temps réel.',
			choose: 'Choisissez votre plateforme',
			windowsHint:
				'Lancez l’installeur. Si Windows SmartScreen affiche un avertissement, cliquez sur « Informations complémentaires » puis « Exécuter quand même ».'
		}
	};
	const DMG = `${RELEASES}/Nuvra_0.5.2_universal.dmg`;
	const EXE = `${RELEASES}/Nuvra_0.5.2_x64-setup.exe`;
	const DEB = `${RELEASES}/nuvra-desktop_0.5.2_amd64.deb`;

	for (const language of ['en', 'fr'] as const) {
		it(`${language}: the installer offered follows the user agent`, async () => {
			const rows: Array<[keyof typeof AGENTS, string, Array<[string, string]>]> = [
				['macos', 'macos', [[TEXT[language].macos, DMG]]],
				['windows', 'windows', [[TEXT[language].windows, EXE]]],
				['linux', 'linux', [[TEXT[language].linux, DEB]]],
				[
					'unknown',
					'unknown',
					[
						['macOS (Apple Silicon + Intel)', DMG],
						['Windows (x64)', EXE],
						['Linux (.deb)', DEB]
					]
				],
				['both', 'macos', [[TEXT[language].macos, DMG]]]
			];
			for (const [agent, platform, links] of rows) {
				const { context, page, setLanguage, origin } = await openAccount(env, 'desktop', { locale: language === 'fr' ? 'fr-FR' : 'en-US' });
				await setLanguage(language);
				await context.addInitScript((ua: string) => Object.defineProperty(navigator, 'userAgent', { get: () => ua }), AGENTS[agent]);
				await page.goto(`${origin}/download`);
				const section = page.locator(`[data-page="/(app)/download"][data-platform="${platform}"]`);
				await section.waitFor({ timeout: 15000 });
				const found = await section
					.locator('a[data-slot="button"]')
					.evaluateAll((as) => as.map((a) => [a.textContent!.replace(/\s+/g, ' ').trim(), (a as HTMLAnchorElement).href]));
				expect(found, agent).toEqual(links);
				expect(await page.title()).toBe(TEXT[language].title);
				expect(normalise(await page.getByTestId('download-version').textContent())).toBe('Version 0.5.2');
				if (agent === 'unknown') expect(normalise(await section.locator('.text-overline').textContent())).toBe(TEXT[language].choose);
				if (agent === 'windows')
					expect(normalise(await section.locator('p.text-body-muted').last().textContent())).toBe(normalise(TEXT[language].windowsHint));
				if (agent === 'linux')
					expect(normalise(await section.locator('p.text-body-muted').last().textContent())).toBe(normalise(TEXT[language].linuxHint));
				expect(normalise(await section.locator('header p').textContent())).toBe(normalise(TEXT[language].lead));
				if (agent !== 'both') await shot(page, `download-${agent}-${language}`);
				await context.close();
			}
		}, 90000);
	}
});
