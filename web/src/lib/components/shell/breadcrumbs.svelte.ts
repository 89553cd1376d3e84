import { onMount } from 'svelte';

export interface BreadcrumbItem {
	/** null while the page is still loading the label. */
	label: string | null;
	href?: string;
}

export type BreadcrumbProvider = () => BreadcrumbItem[];

// One provider at a time: the page that registered last.
let provider = $state.raw<BreadcrumbProvider | null>(null);

export const breadcrumbStore = {
	/** The current trail; read each time so labels follow the current language. */
	get items(): BreadcrumbItem[] {
		return provider ? provider() : [];
	}
};

/**
 * Installs `next` and returns its release. Releasing removes the provider only if it is still
 * the installed one: a page torn down late must not wipe the next page's trail.
 */
export function registerBreadcrumbs(next: BreadcrumbProvider): () => void {
	provider = next;
	return () => {
		if (provider === next) provider = null;
	};
}

/** Called by a page while it initialises: registered on mount, released on destroy. */
export function setBreadcrumbs(next: BreadcrumbProvider): void {
	onMount(() => registerBreadcrumbs(next));
}
