import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount, createRawSnippet } from 'svelte';
import { Button } from '$lib/components/ui/button';
import { cn } from '$lib/utils';

const label = createRawSnippet(() => ({ render: () => '<span>Go</span>' }));
let mounted: ReturnType<typeof mount> | undefined;

function render(props: Record<string, unknown>): HTMLElement {
	document.body.innerHTML = '';
	mounted = mount(Button, { target: document.body, props: { children: label, ...props } });
	flushSync();
	return document.body.firstElementChild as HTMLElement;
}

afterEach(() => {
	if (mounted) unmount(mounted);
	mounted = undefined;
});

describe('Button element rules', () => {
	const cases: Array<{ name: string; props: Record<string, unknown>; check: (el: HTMLElement) => void }> = [
		{
			name: 'no href gives a button of type "button"',
			props: {},
			check: (el) => {
				expect(el.tagName).toBe('BUTTON');
				expect(el.getAttribute('type')).toBe('button');
				expect(el.dataset.slot).toBe('button');
			}
		},
		{
			name: 'the caller may set another type',
			props: { type: 'submit' },
			check: (el) => expect(el.getAttribute('type')).toBe('submit')
		},
		{
			name: 'a disabled button is disabled',
			props: { disabled: true },
			check: (el) => expect((el as HTMLButtonElement).disabled).toBe(true)
		},
		{
			name: 'href gives a link',
			props: { href: '/dashboard' },
			check: (el) => {
				expect(el.tagName).toBe('A');
				expect(el.getAttribute('href')).toBe('/dashboard');
				expect(el.dataset.slot).toBe('button');
				expect(el.hasAttribute('aria-disabled')).toBe(false);
				expect(el.hasAttribute('role')).toBe(false);
			}
		},
		{
			name: 'a disabled link loses its address and its tab stop',
			props: { href: '/dashboard', disabled: true, tabindex: 0 },
			check: (el) => {
				expect(el.tagName).toBe('A');
				expect(el.hasAttribute('href')).toBe(false);
				expect(el.getAttribute('aria-disabled')).toBe('true');
				expect(el.getAttribute('role')).toBe('link');
				expect(el.getAttribute('tabindex')).toBe('-1');
			}
		},
		{
			name: 'other attributes pass through',
			props: { 'aria-label': 'Close', 'data-testid': 'x' },
			check: (el) => {
				expect(el.getAttribute('aria-label')).toBe('Close');
				expect(el.dataset.testid).toBe('x');
			}
		}
	];
	for (const c of cases) it(c.name, () => c.check(render(c.props)));
});

describe('Button class rules', () => {
	const cases: Array<{ name: string; props: Record<string, unknown>; has: string[]; lacks: string[] }> = [
		{ name: 'defaults are variant default and size default', props: {}, has: ['bg-primary', 'h-9', 'px-2.5'], lacks: [] },
		{ name: 'outline variant', props: { variant: 'outline' }, has: ['border-border', 'bg-background'], lacks: ['bg-primary'] },
		{ name: 'size icon-sm', props: { size: 'icon-sm' }, has: ['size-8'], lacks: ['h-9'] },
		{ name: "the caller's height wins over the size's", props: { class: 'h-12' }, has: ['h-12'], lacks: ['h-9'] },
		{ name: "the caller's background wins over the variant's", props: { class: 'bg-muted' }, has: ['bg-muted'], lacks: ['bg-primary'] },
		{
			name: 'a typography class survives a caller colour',
			props: { class: 'text-label text-muted-foreground' },
			has: ['text-label', 'text-muted-foreground'],
			lacks: ['text-primary-foreground']
		}
	];
	for (const c of cases)
		it(c.name, () => {
			const classes = render(c.props).className.split(/\s+/);
			for (const k of c.has) expect(classes).toContain(k);
			for (const k of c.lacks) expect(classes).not.toContain(k);
		});
});

describe('cn', () => {
	const cases: Array<[string[], string]> = [
		[['text-page-title', 'text-muted-foreground'], 'text-page-title text-muted-foreground'],
		[['text-sm', 'text-caption'], 'text-sm text-caption'],
		[['text-label', 'text-caption'], 'text-caption'],
		[['px-2', 'px-4'], 'px-4'],
		[['bg-primary', 'bg-primary-soft/30'], 'bg-primary-soft/30']
	];
	for (const [input, out] of cases) it(`${input.join(' + ')} → ${out}`, () => expect(cn(...input)).toBe(out));
});
