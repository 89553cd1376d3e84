export { default as SelectionIndicator } from './selection-indicator.svelte';
export { default as IconBadge } from './icon-badge.svelte';
export { default as BrandMark } from './brand-mark.svelte';
