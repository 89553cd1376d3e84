export { default as Root } from './alert.svelte';
export { default as Title } from './alert-title.svelte';
export { default as Description } from './alert-description.svelte';
export { alertVariants, type AlertVariant } from './variants';
