import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';

/** Our nine typography classes: the stock merger would read them as text colours or sizes. */
export const TYPOGRAPHY_CLASSES = [
	'text-display',
	'text-page-title',
	'text-section-title',
	'text-subtitle',
	'text-body-muted',
	'text-body-sm',
	'text-label',
	'text-caption',
	'text-overline'
] as const;

const merge = extendTailwindMerge<'typography'>({
	extend: {
		classGroups: {
			typography: [...TYPOGRAPHY_CLASSES]
		}
	}
});

/** Joins class values; of two classes that set the same property the later one wins. */
export function cn(...inputs: ClassValue[]): string {
	return merge(clsx(inputs));
}
