// The page-wide registry of self-saving fields that an export flushes first, so that the
// exported document holds what the user sees. A host page creates it once; every editor
// below it registers its flush.
import { getContext, setContext } from 'svelte';

export type FlushFunction = () => Promise<boolean>;

export interface ExportSaveScope {
	register(flush: FlushFunction): () => void;
	/** Every registered flush at once; true only when all of them are. */
	flush(): Promise<boolean>;
}

export const EXPORT_SAVE_SCOPE_KEY = Symbol('export-save-scope');

export function makeExportSaveScope(): ExportSaveScope {
	const flushes = new Set<FlushFunction>();
	return {
		register(flush) {
			// A wrapper per registration, so one function registered twice unregisters once each.
			const entry: FlushFunction = () => flush();
			flushes.add(entry);
			return () => void flushes.delete(entry);
		},
		async flush() {
			const results = await Promise.all(
				[...flushes].map(async (flush) => {
					try {
						return (await flush()) === true;
					} catch (error) {
						console.error('Export save flush failed:', error);
						return false;
					}
				})
			);
			return results.every(Boolean);
		}
	};
}

/** Creates the scope and provides it to the calling component's tree. */
export function createExportSaveScope(): ExportSaveScope {
	return setContext(EXPORT_SAVE_SCOPE_KEY, makeExportSaveScope());
}

/** The scope of the nearest host page, if any. */
export function useExportSaveScope(): ExportSaveScope | undefined {
	return getContext<ExportSaveScope | undefined>(EXPORT_SAVE_SCOPE_KEY);
}
