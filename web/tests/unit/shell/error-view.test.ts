import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ErrorView from '$lib/components/shell/error-view.svelte';
import { setLocaleSource } from '$lib/i18n';

let view: ReturnType<typeof mount> | undefined;
afterEach(() => {
	if (view) unmount(view);
	view = undefined;
	setLocaleSource(() => 'en');
	document.head.innerHTML = '';
});

function render(status: number, level: 'root' | 'app', lang: 'en' | 'fr') {
	setLocaleSource(() => lang);
	document.body.innerHTML = '';
	view = mount(ErrorView, { target: document.body, props: { status, level } });
	flushSync();
	const root = document.body.querySelector('[data-error-page]') as HTMLElement;
	return {
		code: root.querySelector('[data-slot="error-code"]')?.textContent ?? null,
		heading: root.querySelector('h1')?.textContent ?? null,
		buttons: [...root.querySelectorAll('button')].map((b) => b.textContent?.trim()),
		live: root.querySelector('[role="status"]')?.getAttribute('aria-live') ?? null,
		text: root.textContent?.replace(/\s+/g, ' ').trim(),
		title: document.title
	};
}

describe('error pages', () => {
	const cases: Array<{
		status: number;
		level: 'root' | 'app';
		lang: 'en' | 'fr';
		code: string | null;
		heading: string | null;
		buttons: string[];
		title: string;
		live?: string;
	}> = [
		{ status: 401, level: 'root', lang: 'en', code: null, heading: null, buttons: [], title: 'Redirecting… — Nuvra', live: 'polite' },
		{
			status: 401,
			level: 'root',
			lang: 'fr',
			code: null,
			heading: null,
			buttons: [],
			title: 'Redirection en cours… — Nuvra',
			live: 'polite'
		},
		{
			status: 401,
			level: 'app',
			lang: 'en',
			code: '401',
			heading: 'Something went wrong',
			buttons: ['Back to dashboard', 'Reload the page'],
			title: 'Something went wrong — Nuvra'
		},
		{
			status: 404,
			level: 'root',
			lang: 'en',
			code: '404',
			heading: 'Page not found',
			buttons: ['Back to dashboard'],
			title: 'Page not found — Nuvra'
		},
		{
			status: 404,
			level: 'app',
			lang: 'fr',
			code: '404',
			heading: 'Page introuvable',
			buttons: ['Retour au tableau de bord'],
			title: 'Page introuvable — Nuvra'
		},
		{
			status: 500,
			level: 'root',
			lang: 'fr',
			code: '500',
			heading: 'Une erreur est survenue',
			buttons: ['Retour au tableau de bord', 'Recharger la page'],
			title: 'Une erreur est survenue — Nuvra'
		},
		{
			status: 503,
			level: 'app',
			lang: 'en',
			code: '503',
			heading: 'Something went wrong',
			buttons: ['Back to dashboard', 'Reload the page'],
			title: 'Something went wrong — Nuvra'
		}
	];
	for (const c of cases)
		it(`${c.status} at ${c.level} level in ${c.lang}`, () => {
			const got = render(c.status, c.level, c.lang);
			expect(got.code).toBe(c.code);
			expect(got.heading).toBe(c.heading);
			expect(got.buttons).toEqual(c.buttons);
			expect(got.title).toBe(c.title);
			if (c.live) expect(got.live).toBe(c.live);
		});

	it('never shows the error message', () => {
		const got = render(500, 'root', 'en');
		expect(got.text).toBe(
			'500 Something went wrong An unexpected error occurred. You can retry, or go back to your dashboard. Back to dashboard Reload the page'
		);
	});
});
