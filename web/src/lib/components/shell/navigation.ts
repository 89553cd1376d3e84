// The sidebar's four destinations and which one the current path belongs to.
import type { Component } from 'svelte';
import LayoutDashboardIcon from '@lucide/svelte/icons/layout-dashboard';
import MicIcon from '@lucide/svelte/icons/mic';
import SettingsIcon from '@lucide/svelte/icons/settings';
import UsersIcon from '@lucide/svelte/icons/users';
import { m } from '$lib/i18n';
import { vocabularyTerm, type ProfessionVocabulary } from '$lib/workspace/patients/vocabulary';

export interface NavEntry {
	route: string;
	label: string;
	icon: Component;
}

export function navEntries(vocabulary: ProfessionVocabulary | null | undefined): NavEntry[] {
	return [
		{ route: '/dashboard', label: m.nav_dashboard(), icon: LayoutDashboardIcon },
		{ route: '/patients', label: vocabularyTerm(vocabulary, 'subject').plural, icon: UsersIcon },
		{ route: '/sessions', label: m.nav_sessions(), icon: MicIcon },
		{ route: '/settings', label: m.nav_settings(), icon: SettingsIcon }
	];
}

/** An entry is active when the path starts with its route, so /sessions-v3/… belongs to Sessions. */
export function isActiveRoute(pathname: string, route: string): boolean {
	return pathname.startsWith(route);
}
