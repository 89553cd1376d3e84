import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { breadcrumbStore, registerBreadcrumbs } from '$lib/workspace/breadcrumbs.svelte';
import { m, setLocaleSource } from '$lib/i18n';
import BreadcrumbPage from '../fixtures/BreadcrumbPage.svelte';
import { SelectionIndicator } from '$lib/components/ui/markers';

function page(trail: () => { label: string | null; href?: string }[]) {
	const view = mount(BreadcrumbPage, { target: document.body, props: { trail } });
	flushSync();
	return () => {
		unmount(view);
		flushSync();
	};
}

afterEach(() => setLocaleSource(() => 'en'));

describe('breadcrumb registry', () => {
	it('is empty without a provider', () => expect(breadcrumbStore.items).toEqual([]));

	it('a mounted page shows its trail and takes it away when destroyed', () => {
		const destroy = page(() => [{ label: 'Settings', href: '/settings' }, { label: null }]);
		expect(breadcrumbStore.items).toEqual([{ label: 'Settings', href: '/settings' }, { label: null }]);
		destroy();
		expect(breadcrumbStore.items).toEqual([]);
	});

	it('the page that registers last wins', () => {
		const first = page(() => [{ label: 'One' }]);
		const second = page(() => [{ label: 'Two' }]);
		expect(breadcrumbStore.items).toEqual([{ label: 'Two' }]);
		second();
		first();
	});

	it("a page torn down late does not wipe the next page's trail", () => {
		const old = page(() => [{ label: 'Old' }]);
		const next = page(() => [{ label: 'New' }]);
		old();
		expect(breadcrumbStore.items).toEqual([{ label: 'New' }]);
		next();
		expect(breadcrumbStore.items).toEqual([]);
	});

	it('a page without a provider leaves the trail empty after the previous page is destroyed', () => {
		const previous = page(() => [{ label: 'Previous' }]);
		previous();
		expect(breadcrumbStore.items).toEqual([]);
	});

	it('labels follow the current language without registering again', () => {
		let lang = 'en';
		setLocaleSource(() => lang);
		const release = registerBreadcrumbs(() => [{ label: m.nav_settings(), href: '/settings' }]);
		expect(breadcrumbStore.items[0].label).toBe('Settings');
		lang = 'fr';
		expect(breadcrumbStore.items[0].label).toBe('Paramètres');
		release();
	});

	it('releasing twice is harmless', () => {
		const release = registerBreadcrumbs(() => [{ label: 'A' }]);
		release();
		const other = registerBreadcrumbs(() => [{ label: 'B' }]);
		release();
		expect(breadcrumbStore.items).toEqual([{ label: 'B' }]);
		other();
	});
});

describe('SelectionIndicator', () => {
	const cases: Array<[boolean, number]> = [
		[true, 1],
		[false, 0]
	];
	for (const [selected, icons] of cases)
		it(`selected=${selected} renders ${icons} icon(s), hidden from assistive technology`, () => {
			document.body.innerHTML = '';
			const view = mount(SelectionIndicator, { target: document.body, props: { selected, class: 'border' } });
			flushSync();
			const el = document.body.querySelector('[data-slot="selection-indicator"]')!;
			expect(el.getAttribute('aria-hidden')).toBe('true');
			expect(el.querySelectorAll('svg')).toHaveLength(icons);
			expect(el.classList.contains('size-5')).toBe(true);
			expect(el.classList.contains('bg-selection-indicator')).toBe(selected);
			unmount(view);
		});
});

describe('IconBadge', () => {
	it('is a hidden 32 px square whose size the caller can change', async () => {
		const { IconBadge } = await import('$lib/components/ui/markers');
		document.body.innerHTML = '';
		const view = mount(IconBadge, { target: document.body, props: { class: 'size-12' } });
		flushSync();
		const el = document.body.querySelector('[data-slot="icon-badge"]')!;
		expect(el.getAttribute('aria-hidden')).toBe('true');
		expect(el.classList.contains('size-12')).toBe(true);
		expect(el.classList.contains('size-8')).toBe(false);
		unmount(view);
	});
});
