export { default as SelectionIndicator } from './selection-indicator.svelte';
export { default as IconBadge } from './icon-badge.svelte';
