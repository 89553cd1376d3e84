// Confirmation before leaving a page with unsaved changes: a native dialog in the desktop
// host, the browser's own confirm elsewhere.
import { isDesktopHost } from '$lib/env';
import { desktopBridge } from './bridge';

export interface UnsavedChangesDescriptor {
	title: string;
	message: string;
	confirmLabel: string;
	cancelLabel: string;
}

export type UnsavedChangesProvider = () => UnsavedChangesDescriptor | null | undefined;

/** The part of a router navigation this module reads. */
export interface GuardedNavigation {
	to: { url: URL; route?: { id: string | null } | null } | null;
}

/** How a confirmed navigation is repeated; the app wires the router in. */
export interface NavigationRepeater {
	clientNavigate(url: URL): Promise<void> | void;
	loadPage(url: URL): void;
}

const providers = new Set<UnsavedChangesProvider>();
let confirmationOpen = false;
let confirmedTarget: string | null = null;
let browserAnswer: boolean | null = null;

let repeater: NavigationRepeater = {
	async clientNavigate(url) {
		const { goto } = await import('$app/navigation');
		await goto(url);
	},
	loadPage(url) {
		window.location.href = url.href;
	}
};

export function setNavigationRepeater(next: NavigationRepeater): void {
	repeater = next;
}

export function registerUnsavedChangesGuard(provider: UnsavedChangesProvider): () => void {
	providers.add(provider);
	return () => providers.delete(provider);
}

function describe(fallback: UnsavedChangesDescriptor): UnsavedChangesDescriptor {
	for (const provider of providers) {
		const found = provider();
		if (found) return found;
	}
	return fallback;
}

async function confirmNatively(navigation: GuardedNavigation, descriptor: UnsavedChangesDescriptor): Promise<void> {
	try {
		const confirmed = await desktopBridge.askDialog(descriptor.message, {
			title: descriptor.title,
			okLabel: descriptor.confirmLabel,
			cancelLabel: descriptor.cancelLabel,
			kind: 'warning'
		});
		const target = navigation.to?.url;
		if (!confirmed || !target) return;
		const href = target.href;
		confirmedTarget = href;
		try {
			if (navigation.to?.route?.id) await repeater.clientNavigate(target);
			else repeater.loadPage(target);
		} finally {
			queueMicrotask(() => {
				if (confirmedTarget === href) confirmedTarget = null;
			});
		}
	} catch (error) {
		console.error('Unsaved navigation confirmation failed:', error);
	} finally {
		confirmationOpen = false;
	}
}

/** Whether this is the navigation a confirmed question started itself (it may go on). */
export function isConfirmedNavigation(navigation: GuardedNavigation): boolean {
	const href = navigation.to?.url.href ?? null;
	return href !== null && confirmedTarget === href;
}

/** Goes on with a navigation that a guard cancelled, once what held it back is settled. */
export async function navigateAgain(navigation: GuardedNavigation): Promise<void> {
	const target = navigation.to?.url;
	if (!target) return;
	if (navigation.to?.route?.id) await repeater.clientNavigate(target);
	else repeater.loadPage(target);
}

/** True when the navigation may go on; false when the caller must cancel it. */
export function confirmUnsavedNavigation(navigation: GuardedNavigation, descriptor: UnsavedChangesDescriptor): boolean {
	const chosen = describe(descriptor);
	if (isDesktopHost()) {
		const href = navigation.to?.url.href ?? null;
		if (href !== null && confirmedTarget === href) {
			// The navigation the confirmation itself started.
			queueMicrotask(() => {
				if (confirmedTarget === href) confirmedTarget = null;
			});
			return true;
		}
		if (!confirmationOpen) {
			confirmationOpen = true;
			void confirmNatively(navigation, chosen);
		}
		return false;
	}
	if (browserAnswer === null) {
		browserAnswer = window.confirm(chosen.message);
		queueMicrotask(() => {
			browserAnswer = null;
		});
	}
	return browserAnswer;
}
