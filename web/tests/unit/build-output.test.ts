// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';

const build = new URL('../../build/', import.meta.url);

describe('build output', () => {
	it('writes the boot page under both names, byte for byte', () => {
		const fallback = readFileSync(new URL('200.html', build));
		const index = readFileSync(new URL('index.html', build));
		expect(index.equals(fallback)).toBe(true);
	});

	it('writes the front-end version stamp', () => {
		const stamp = JSON.parse(readFileSync(new URL('_app/version.json', build), 'utf8'));
		expect(typeof stamp.version).toBe('string');
	});
});

describe('message tree-shaking', () => {
	it('leaves messages no page imports out of the client code', async () => {
		const { readdirSync } = await import('node:fs');
		const dir = new URL('_app/immutable/', build);
		const files = readdirSync(dir, { recursive: true, withFileTypes: true })
			.filter((e) => e.isFile() && e.name.endsWith('.js'))
			.map((e) => readFileSync(`${e.parentPath ?? (e as unknown as { path: string }).path}/${e.name}`, 'utf8'));
		expect(files.length).toBeGreaterThan(0);
		// The referral landing page's earlier placeholder title is imported by no page any more.
		expect(files.some((f) => f.includes('Vous avez été invité sur Nuvra'))).toBe(false);
		// The catalogue's practice labels are reached through explicit tables, not the whole module.
		expect(files.some((f) => f.includes('Modifier la langue de pratique'))).toBe(true);
	});
});

describe('boot page as built', () => {
	const page = () => readFileSync(new URL('index.html', build), 'utf8');
	const inline = (html: string) => [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)].filter((m) => !/\ssrc=/.test(m[1] ?? ''));

	it('holds exactly three inline scripts: theme and language, watchdog, client start', () => {
		const scripts = inline(page());
		expect(scripts).toHaveLength(3);
		expect(scripts[0][2]).toContain('nuvra_theme');
		expect(scripts[1][2]).toContain('nuvra-boot-fallback');
		expect(scripts[2][2]).toContain('kit.start(app, element)');
		expect(scripts[1][2]).not.toContain('%sveltekit');
	});

	it('links the stylesheet after both head scripts and preloads the environment file', () => {
		const html = page();
		const head = html.slice(0, html.indexOf('</head>'));
		const stylesheet = head.indexOf('rel="stylesheet"');
		expect(stylesheet).toBeGreaterThan(head.lastIndexOf('</script>'));
		expect(head).toContain('/_app/env.js');
		expect(page()).toContain('data-sveltekit-preload-data="hover"');
	});

	it('serves the web icons at the root', () => {
		for (const name of ['favicon.ico', 'favicon-96.png', 'apple-touch-icon.png', 'brand-icon-512.png'])
			expect(existsSync(new URL(name, build))).toBe(true);
	});
	it("serves the legacy recording path's worklet at the root, byte for byte the source", () => {
		const served = readFileSync(new URL('pcm-processor.worklet.js', build), 'utf8');
		expect(served).toBe(readFileSync(new URL('../../static/pcm-processor.worklet.js', import.meta.url), 'utf8'));
		expect(served).toContain("registerProcessor('pcm-processor'");
	});
});

describe('download page address', () => {
	it("the boot page carries the same address as the front end's default", async () => {
		const { DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL } = await import('$lib/desktop/download-page');
		const html = readFileSync(new URL('index.html', build), 'utf8');
		expect(html).toContain(`var DOWNLOAD_URL = '${DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL}';`);
		expect(DEFAULT_DESKTOP_DOWNLOAD_PAGE_URL).toMatch(/^https:\/\/[^/]+\/desktop\/download\/$/);
	});
});

describe('global stylesheet as built', () => {
	const css = async () => {
		const { readdirSync } = await import('node:fs');
		const dir = new URL('_app/immutable/assets/', build);
		const name = readdirSync(dir).find((f) => /^0\.[\w-]+\.css$/.test(f))!;
		return readFileSync(new URL(name, dir), 'utf8');
	};

	it('holds the four normal faces, the Cyrillic-extended one inline, none italic', async () => {
		const text = await css();
		const faces = text.match(/@font-face\{[^}]*\}/g) ?? [];
		expect(faces).toHaveLength(4);
		expect(
			faces.every((f) => f.includes('font-style:normal') && f.includes('font-display:swap') && f.includes('font-weight:200 800'))
		).toBe(true);
		expect(faces.filter((f) => f.includes('data:font/woff2;base64'))).toHaveLength(1);
		expect(faces.find((f) => f.includes('data:'))).toContain('U+460-52F');
		// No italic face or font file is shipped (an `italic` utility class may still style text).
		expect(faces.some((f) => f.includes('italic'))).toBe(false);
		expect(text).not.toMatch(/italic[\w.-]*\.woff2/);
	});

	it('orders the layers base, components, utilities', async () => {
		const layers = [...(await css()).matchAll(/@layer ([a-z]+)/g)].map((m) => m[1]);
		const order = ['base', 'components', 'utilities'].map((l) => layers.indexOf(l));
		expect(order.every((i) => i >= 0)).toBe(true);
		expect([...order].sort((a, b) => a - b)).toEqual(order);
	});
});
