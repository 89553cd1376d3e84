export { default as Badge } from './badge.svelte';
export { badgeVariants, type BadgeVariant } from './variants';
