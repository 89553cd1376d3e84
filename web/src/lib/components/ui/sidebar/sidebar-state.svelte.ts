// State of the application sidebar: expanded or collapsed on wide windows (remembered in a
// cookie), the drawer on narrow ones, and the Ctrl/Cmd+B shortcut.
import { getContext, setContext } from 'svelte';
import { MediaQuery } from 'svelte/reactivity';
import { isDesktopHost } from '$lib/env';

export const SIDEBAR_COOKIE_NAME = 'sidebar:state';
export const SIDEBAR_COOKIE_MAX_AGE = 60 * 60 * 24 * 7;
export const SIDEBAR_WIDTH = '14.5rem';
export const SIDEBAR_WIDTH_ICON = '3.5rem';
export const SIDEBAR_WIDTH_MOBILE = '17.5rem';
export const SIDEBAR_KEYBOARD_SHORTCUT = 'b';
/** Below 1024 px the sidebar is a drawer; the header's trail and the content card need the width too. */
export const NARROW_WINDOW_QUERY = '(max-width: 1023px)';

const COOKIE_PATTERN = /(?:^|;\s*)sidebar:state=([^;]*)/;

/** Expanded unless the remembered word is exactly "false" (a damaged value counts as expanded). */
export function expandedFromWord(word: string | null | undefined): boolean {
	return word !== 'false';
}

/** The word of the cookie in a `document.cookie` string, or null when it is absent. */
export function sidebarCookieWord(cookies: string): string | null {
	const match = COOKIE_PATTERN.exec(cookies);
	return match ? match[1] : null;
}

// The desktop window's custom-scheme origin keeps no cookies across restarts, so there the
// page also keeps the word in local storage under the cookie's name, with the cookie's expiry.
interface StoredWord {
	value: string;
	expires: number;
}

function readStoredWord(now: number): string | null {
	try {
		const raw = window.localStorage.getItem(SIDEBAR_COOKIE_NAME);
		if (raw === null) return null;
		const stored = JSON.parse(raw) as Partial<StoredWord>;
		if (typeof stored?.value !== 'string' || typeof stored.expires !== 'number' || stored.expires <= now) return null;
		return stored.value;
	} catch {
		return null;
	}
}

function writeStoredWord(value: string, now: number): void {
	try {
		const stored: StoredWord = { value, expires: now + SIDEBAR_COOKIE_MAX_AGE * 1000 };
		window.localStorage.setItem(SIDEBAR_COOKIE_NAME, JSON.stringify(stored));
	} catch {
		// Storage refused: the cookie still holds the state for this run.
	}
}

/** The first expanded state: the cookie, then (desktop window) the stored copy, else expanded. */
export function readSidebarOpen(now = Date.now()): boolean {
	if (typeof document === 'undefined') return true;
	let cookies = '';
	try {
		cookies = document.cookie;
	} catch {
		// A document without cookie access counts as no cookie.
	}
	const word = sidebarCookieWord(cookies) ?? (isDesktopHost() ? readStoredWord(now) : null);
	return expandedFromWord(word);
}

/** Remembers the wide-window state: straight into the cookie, in both hosts. */
export function writeSidebarOpen(open: boolean, now = Date.now()): void {
	const word = open ? 'true' : 'false';
	try {
		document.cookie = `${SIDEBAR_COOKIE_NAME}=${word}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
	} catch {
		// No cookie access (sandboxed document): nothing to remember it in.
	}
	if (isDesktopHost()) writeStoredWord(word, now);
}

/** Text fields and rich-text editors keep Ctrl/Cmd+B for themselves (bold, the field's own use). */
export function isEditableTarget(target: EventTarget | null): boolean {
	if (!target || typeof (target as Element).closest !== 'function') return false;
	const element = target as HTMLElement;
	if (element.isContentEditable) return true;
	return element.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])') !== null;
}

export interface SidebarStateOptions {
	/** The expanded state, read from the shell (two-way bound to its flag). */
	open: () => boolean;
	/** Stores a new expanded state in the shell. */
	setOpen: (open: boolean) => void;
	/** Narrow-window test; a live media query by default. */
	isMobile?: () => boolean;
}

export class SidebarState {
	readonly #options: SidebarStateOptions;
	readonly #narrow: (() => boolean) | undefined;
	openMobile = $state(false);

	constructor(options: SidebarStateOptions) {
		this.#options = options;
		if (options.isMobile) this.#narrow = options.isMobile;
		else {
			const query = new MediaQuery(NARROW_WINDOW_QUERY, false);
			this.#narrow = () => query.current;
		}
	}

	get open(): boolean {
		return this.#options.open();
	}

	get isMobile(): boolean {
		return this.#narrow?.() ?? false;
	}

	get state(): 'expanded' | 'collapsed' {
		return this.open ? 'expanded' : 'collapsed';
	}

	setOpen = (value: boolean): void => {
		this.#options.setOpen(value);
		writeSidebarOpen(value);
	};

	setOpenMobile = (value: boolean): void => {
		this.openMobile = value;
	};

	toggle = (): void => {
		if (this.isMobile) this.openMobile = !this.openMobile;
		else this.setOpen(!this.open);
	};

	handleShortcutKeydown = (event: KeyboardEvent): void => {
		if (event.key !== SIDEBAR_KEYBOARD_SHORTCUT || !(event.metaKey || event.ctrlKey)) return;
		// Someone already handled it (the notes editor's bold), or a field owns the keys.
		if (event.defaultPrevented || isEditableTarget(event.target)) return;
		event.preventDefault();
		this.toggle();
	};
}

const SIDEBAR_CONTEXT = Symbol('sidebar');

export function setSidebar(options: SidebarStateOptions): SidebarState {
	return setContext(SIDEBAR_CONTEXT, new SidebarState(options));
}

export function useSidebar(): SidebarState {
	const state = getContext<SidebarState | undefined>(SIDEBAR_CONTEXT);
	if (!state) throw new Error('The sidebar parts must sit inside the sidebar provider.');
	return state;
}
