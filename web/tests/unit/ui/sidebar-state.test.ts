import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
	isEditableTarget,
	readSidebarOpen,
	SidebarState,
	SIDEBAR_COOKIE_NAME,
	sidebarCookieWord,
	writeSidebarOpen
} from '$lib/components/ui/sidebar';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';

function clearCookie() {
	document.cookie = `${SIDEBAR_COOKIE_NAME}=; path=/; max-age=0`;
}

// A cookie write as the document receives it: every write is recorded, attributes included.
function recordCookieWrites(): string[] {
	const writes: string[] = [];
	const native = Object.getOwnPropertyDescriptor(Document.prototype, 'cookie')!;
	Object.defineProperty(document, 'cookie', {
		configurable: true,
		get: () => native.get!.call(document),
		set: (value: string) => {
			writes.push(value);
			native.set!.call(document, value);
		}
	});
	return writes;
}

function makeState(initial: boolean, narrow = false) {
	let open = initial;
	const changes: boolean[] = [];
	const state = new SidebarState({
		open: () => open,
		setOpen: (value) => {
			open = value;
			changes.push(value);
		},
		isMobile: () => narrow
	});
	return { state, changes, setNarrow: (v: boolean) => (narrow = v) };
}

beforeEach(() => {
	clearCookie();
	localStorage.clear();
});

afterEach(() => {
	delete (document as unknown as { cookie?: string }).cookie;
	removeFakeHost(window);
	clearCookie();
});

describe('first expanded state', () => {
	const cases: Array<[name: string, cookies: string, expanded: boolean]> = [
		['no cookie', '', true],
		['"false"', 'sidebar:state=false', false],
		['"true"', 'sidebar:state=true', true],
		['a damaged word', 'sidebar:state=fals', true],
		['an empty word', 'sidebar:state=', true],
		['among other cookies', 'a=1; sidebar:state=false; b=2', false],
		['a cookie whose name only ends the same way', 'xsidebar:state=false', true]
	];
	for (const [name, cookies, expanded] of cases)
		it(name, () => {
			expect(sidebarCookieWord(cookies) !== 'false').toBe(expanded);
		});

	it('reads the document cookie', () => {
		document.cookie = 'sidebar:state=false; path=/';
		expect(readSidebarOpen()).toBe(false);
		clearCookie();
		expect(readSidebarOpen()).toBe(true);
	});
});

describe('remembering the state', () => {
	it('writes the cookie with path and max-age only, in a browser', () => {
		const writes = recordCookieWrites();
		writeSidebarOpen(false);
		expect(writes).toEqual(['sidebar:state=false; path=/; max-age=604800']);
		expect(localStorage.getItem(SIDEBAR_COOKIE_NAME)).toBeNull();
	});

	it('writes the cookie in the desktop window too, and keeps a copy that outlives a cookie-less restart', () => {
		installFakeHost(window, () => null);
		const writes = recordCookieWrites();
		const now = 1_000_000;
		writeSidebarOpen(false, now);
		expect(writes).toEqual(['sidebar:state=false; path=/; max-age=604800']);
		// The custom-scheme origin lost its cookies across the restart.
		clearCookie();
		expect(readSidebarOpen(now + 1000)).toBe(false);
		// Seven days later the copy has expired like the cookie would.
		expect(readSidebarOpen(now + 604800 * 1000 + 1)).toBe(true);
	});

	it('the cookie wins over the stored copy, and a damaged copy counts as absent', () => {
		installFakeHost(window, () => null);
		writeSidebarOpen(false);
		document.cookie = 'sidebar:state=true; path=/';
		expect(readSidebarOpen()).toBe(true);
		clearCookie();
		localStorage.setItem(SIDEBAR_COOKIE_NAME, '{not json');
		expect(readSidebarOpen()).toBe(true);
	});

	it('a browser ignores a stored copy', () => {
		localStorage.setItem(SIDEBAR_COOKIE_NAME, JSON.stringify({ value: 'false', expires: Date.now() + 60000 }));
		expect(readSidebarOpen()).toBe(true);
	});
});

describe('SidebarState', () => {
	it('toggle flips the column on a wide window and the drawer on a narrow one', () => {
		const { state, changes, setNarrow } = makeState(true);
		expect(state.state).toBe('expanded');
		state.toggle();
		expect(state.open).toBe(false);
		expect(state.state).toBe('collapsed');
		expect(changes).toEqual([false]);
		expect(document.cookie).toContain('sidebar:state=false');
		setNarrow(true);
		state.toggle();
		expect(state.openMobile).toBe(true);
		expect(state.open).toBe(false);
		state.toggle();
		expect(state.openMobile).toBe(false);
		// Crossing the width keeps both values.
		setNarrow(false);
		expect(state.open).toBe(false);
		expect(changes).toEqual([false]);
	});

	const field = (html: string) => {
		document.body.innerHTML = html;
		return document.body.querySelector('[data-target]') ?? document.body.firstElementChild;
	};

	const shortcutCases: Array<{
		name: string;
		init: KeyboardEventInit;
		target?: () => Element | null;
		prevented?: boolean;
		toggles: boolean;
	}> = [
		{ name: 'Ctrl+B', init: { key: 'b', ctrlKey: true }, toggles: true },
		{ name: 'Meta+B', init: { key: 'b', metaKey: true }, toggles: true },
		{ name: 'Shift+Ctrl+B', init: { key: 'B', ctrlKey: true, shiftKey: true }, toggles: false },
		{ name: 'B alone', init: { key: 'b' }, toggles: false },
		{ name: 'Ctrl+N', init: { key: 'n', ctrlKey: true }, toggles: false },
		{ name: 'Ctrl+B on a button', init: { key: 'b', ctrlKey: true }, target: () => field('<button data-target>x</button>'), toggles: true },
		{ name: 'Ctrl+B in a text field', init: { key: 'b', ctrlKey: true }, target: () => field('<input data-target />'), toggles: false },
		{
			name: 'Ctrl+B in a text area',
			init: { key: 'b', ctrlKey: true },
			target: () => field('<textarea data-target></textarea>'),
			toggles: false
		},
		{ name: 'Ctrl+B in a select', init: { key: 'b', ctrlKey: true }, target: () => field('<select data-target></select>'), toggles: false },
		{
			name: 'Ctrl+B inside a rich-text editor',
			init: { key: 'b', metaKey: true },
			target: () => field('<div contenteditable="true"><p><strong data-target>x</strong></p></div>'),
			toggles: false
		},
		{ name: 'Ctrl+B already handled by the page', init: { key: 'b', ctrlKey: true }, prevented: true, toggles: false }
	];
	for (const c of shortcutCases)
		it(`shortcut: ${c.name}`, () => {
			const { state } = makeState(true);
			const target = (c.target?.() ?? document.body) as HTMLElement;
			const event = new KeyboardEvent('keydown', { ...c.init, bubbles: true, cancelable: true });
			if (c.prevented) event.preventDefault();
			target.addEventListener('keydown', state.handleShortcutKeydown);
			target.dispatchEvent(event);
			target.removeEventListener('keydown', state.handleShortcutKeydown);
			expect(state.open).toBe(!c.toggles);
			if (!c.prevented) expect(event.defaultPrevented).toBe(c.toggles);
		});

	it('isEditableTarget leaves non-elements alone', () => {
		expect(isEditableTarget(null)).toBe(false);
		expect(isEditableTarget(window)).toBe(false);
		expect(isEditableTarget(field('<div contenteditable="false"><span data-target>x</span></div>'))).toBe(false);
	});
});
