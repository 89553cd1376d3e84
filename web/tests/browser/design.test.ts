// @vitest-environment node
// Computed styles of the design system on a fixture page (not a product route) that links
// the built global stylesheet, in light, dark, high-contrast and forced-colours modes.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { alertVariants } from '$lib/components/ui/alert/variants';
import { buttonVariants } from '$lib/components/ui/button/variants';
import { cn } from '$lib/utils';
import { BUILD, canRun, openPage, useChromiumSite } from './harness';

const ALERTS = ['default', 'destructive', 'info', 'warning'] as const;

function fixture(): string {
	const boot = readFileSync(join(BUILD, 'index.html'), 'utf8');
	const stylesheet = boot.match(/<link href="([^"]+\.css)" rel="stylesheet">/)![1];
	return `<!doctype html><html lang="fr"><head><meta charset="utf-8"><link href="${stylesheet}" rel="stylesheet"></head>
<body>
	<button id="primary" class="${cn(buttonVariants({}))}">Continuer</button>
	<button id="tall" class="${cn(buttonVariants({ variant: 'outline' }), 'h-12')}">Plus haut</button>
	<input id="field" style="border: 1px solid var(--input)" />
	<h1 id="title" class="text-page-title">Nouvelle version : 1.2 → 1.3 — « œuvre » d’été…</h1>
	<p id="muted-title" class="${cn('text-page-title', 'text-muted-foreground')}">Titre discret</p>
	<span id="probe-ring" style="color: var(--ring)">.</span>
	<span id="probe-primary" style="color: var(--primary)">.</span>
${ALERTS.map((v) => `<div id="alert-${v}" class="${cn(alertVariants({ variant: v }))}"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor"><path d="M4 4h16v16H4z"/></svg><div>Texte</div></div>`).join('')}
</body></html>`;
}

async function styles(page: Page) {
	return page.evaluate(() => {
		const get = (id: string) => getComputedStyle(document.getElementById(id)!);
		return {
			primaryBg: get('primary').backgroundColor,
			primaryFg: get('primary').color,
			primaryHeight: get('primary').height,
			tallHeight: get('tall').height,
			fieldBorder: get('field').borderTopColor,
			ring: get('probe-ring').color,
			lime: get('probe-primary').color,
			titleSize: get('title').fontSize,
			titleWeight: get('title').fontWeight,
			mutedTitleSize: get('muted-title').fontSize,
			mutedTitleColour: get('muted-title').color,
			bodyFont: getComputedStyle(document.body).fontFamily,
			gutter: getComputedStyle(document.documentElement).scrollbarGutter
		};
	});
}

const oklchL = (colour: string) => Number(colour.match(/oklch\(([\d.]+)/)?.[1]);

describe.skipIf(!canRun)('design system in Chromium', () => {
	const env = useChromiumSite((site) => {
		site.extra.set('/__fixture/design', { type: 'text/html; charset=utf-8', body: fixture() });
	});

	it('light and dark: the default button keeps its lime, focus rings turn from dark green to lime', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.goto(`${env.site.origin}/__fixture/design`);
		const light = await styles(page);
		await page.evaluate(() => document.documentElement.classList.add('dark'));
		const dark = await styles(page);
		expect(light.primaryBg).toBe(light.lime);
		expect(dark.primaryBg).toBe(light.primaryBg);
		expect(dark.primaryFg).toBe(light.primaryFg);
		expect(oklchL(light.ring)).toBeCloseTo(0.295274, 4);
		expect(oklchL(dark.ring)).toBeCloseTo(0.895199, 4);
		// Keyboard focus draws the ring in --ring.
		await page.keyboard.press('Tab');
		// The ring colour (lime lightness) appears in the focus shadow, the gap in the background colour.
		await expect
			.poll(() => page.evaluate(() => getComputedStyle(document.activeElement!).boxShadow))
			.toMatch(/okl(ab|ch)\(0\.222\b.*okl(ab|ch)\(0\.895199\b/);
		await context.close();
	}, 30000);

	it('sizes, caller classes and typography', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.goto(`${env.site.origin}/__fixture/design`);
		const s = await styles(page);
		expect(s.primaryHeight).toBe('36px');
		expect(s.tallHeight).toBe('48px');
		expect(s.titleSize).toBe('30px');
		expect(s.titleWeight).toBe('700');
		// The colour utility wins over the typography class's colour; the size stays.
		expect(s.mutedTitleSize).toBe('30px');
		expect(oklchL(s.mutedTitleColour)).toBeCloseTo(0.5, 3);
		expect(s.bodyFont.startsWith('"Plus Jakarta Sans Variable"')).toBe(true);
		expect(s.gutter).toBe('stable');
		await context.close();
	}, 30000);

	const contrast: Array<[string, boolean, 'no-preference' | 'more', number]> = [
		['light', false, 'no-preference', 0.88],
		['light', false, 'more', 0.59],
		['dark', true, 'no-preference', 0.38],
		['dark', true, 'more', 0.61]
	];
	for (const [theme, dark, pref, lightness] of contrast)
		it(`form controls in ${theme} with contrast ${pref}: border lightness ${lightness}`, async () => {
			const { context, page } = await openPage(env.chromium);
			await page.emulateMedia({ contrast: pref });
			await page.goto(`${env.site.origin}/__fixture/design`);
			if (dark) await page.evaluate(() => document.documentElement.classList.add('dark'));
			expect(oklchL((await styles(page)).fieldBorder)).toBeCloseTo(lightness, 3);
			await context.close();
		}, 30000);

	// WCAG: 3:1 for an icon, 4.5:1 for text, each against the alert's fill over the page.
	for (const theme of ['light', 'dark'] as const)
		it(`alerts in ${theme}: icon and text of every variant read on its fill`, async () => {
			const { context, page } = await openPage(env.chromium);
			await page.goto(`${env.site.origin}/__fixture/design`);
			if (theme === 'dark') await page.evaluate(() => document.documentElement.classList.add('dark'));
			const ratios = await page.evaluate(
				(variants) => {
					const canvas = document.createElement('canvas');
					canvas.width = canvas.height = 1;
					const g = canvas.getContext('2d', { willReadFrequently: true })!;
					// Paints the colours one over the other and reads the pixel back as sRGB.
					const paint = (...colours: string[]) => {
						g.clearRect(0, 0, 1, 1);
						for (const c of colours) {
							g.fillStyle = c;
							g.fillRect(0, 0, 1, 1);
						}
						return [...g.getImageData(0, 0, 1, 1).data].slice(0, 3);
					};
					const luminance = (rgb: number[]) => {
						const [r, gr, b] = rgb.map((v) => {
							const c = v / 255;
							return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
						});
						return 0.2126 * r + 0.7152 * gr + 0.0722 * b;
					};
					const ratio = (a: number[], b: number[]) => {
						const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
						return (hi + 0.05) / (lo + 0.05);
					};
					const page = getComputedStyle(document.body).backgroundColor;
					return Object.fromEntries(
						variants.map((v) => {
							const box = document.getElementById(`alert-${v}`)!;
							const fill = [page, getComputedStyle(box).backgroundColor];
							const under = paint(...fill);
							const icon = paint(...fill, getComputedStyle(box.querySelector('svg')!).color);
							const text = paint(...fill, getComputedStyle(box.querySelector('div')!).color);
							return [v, { icon: Math.round(ratio(icon, under) * 10) / 10, text: Math.round(ratio(text, under) * 10) / 10 }];
						})
					);
				},
				[...ALERTS]
			);
			for (const v of ALERTS) {
				expect(ratios[v].icon, `${v} icon`).toBeGreaterThanOrEqual(3);
				expect(ratios[v].text, `${v} text`).toBeGreaterThanOrEqual(4.5);
			}
			console.log(`alert contrast (${theme}): ${ALERTS.map((v) => `${v} icon ${ratios[v].icon}:1 text ${ratios[v].text}:1`).join(', ')}`);
			await context.close();
		}, 30000);

	it('forced colours: the focused element shows a 2 px system highlight outline, 2 px away', async () => {
		const { context, page } = await openPage(env.chromium);
		await page.emulateMedia({ forcedColors: 'active' });
		await page.goto(`${env.site.origin}/__fixture/design`);
		await page.keyboard.press('Tab');
		// Buttons animate their state changes: wait for the transition to settle.
		await expect
			.poll(() =>
				page.evaluate(() => {
					const s = getComputedStyle(document.activeElement!);
					return { style: s.outlineStyle, width: s.outlineWidth, offset: s.outlineOffset, id: document.activeElement!.id };
				})
			)
			.toEqual({ style: 'solid', width: '2px', offset: '2px', id: 'primary' });
		await context.close();
	}, 30000);

	it('the brand font loads from the build: only the Latin face for French text', async () => {
		const { context, page } = await openPage(env.chromium);
		const fonts: Array<{ url: string; status: number }> = [];
		page.on('response', (r) => {
			if (r.url().endsWith('.woff2')) fonts.push({ url: new URL(r.url()).pathname, status: r.status() });
		});
		await page.goto(`${env.site.origin}/__fixture/design`);
		await page.evaluate(() => document.fonts.ready);
		expect(await page.evaluate(() => document.fonts.check('16px "Plus Jakarta Sans Variable"', 'é'))).toBe(true);
		const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family));
		expect(loaded).toContain('Plus Jakarta Sans Variable');
		expect(fonts).toHaveLength(1);
		expect(fonts[0].url).toMatch(/^\/_app\/immutable\/assets\/plus-jakarta-sans-latin-wght-normal\.[\w-]+\.woff2$/);
		expect(fonts[0].status).toBe(200);
		await context.close();
	}, 30000);
});
