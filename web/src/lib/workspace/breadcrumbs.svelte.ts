import { onMount } from 'svelte';

export interface BreadcrumbItem {
	/** null while the page is still loading the label. */
	label: string | null;
	href?: string;
}

export type BreadcrumbProvider = () => BreadcrumbItem[];

/** One provider at a time: the page that registered last. */
export class BreadcrumbRegistry {
	#provider = $state.raw<BreadcrumbProvider | null>(null);

	/**
	 * The current trail. Asked of the provider on every read, not kept in a `$derived`: labels
	 * follow the current language even where the language is not reactive state.
	 */
	get items(): BreadcrumbItem[] {
		return this.#provider ? this.#provider() : [];
	}

	/**
	 * Installs `next` and returns its release. Releasing removes the provider only if it is
	 * still the installed one: a page torn down late must not wipe the next page's trail.
	 */
	register(next: BreadcrumbProvider): () => void {
		this.#provider = next;
		return () => {
			if (this.#provider === next) this.#provider = null;
		};
	}
}

export const breadcrumbStore = new BreadcrumbRegistry();

export const registerBreadcrumbs = (next: BreadcrumbProvider): (() => void) => breadcrumbStore.register(next);

/** Called by a page while it initialises: registered on mount, released on destroy. */
export function setBreadcrumbs(next: BreadcrumbProvider): void {
	onMount(() => registerBreadcrumbs(next));
}
