export { default as Button } from './button.svelte';
export { buttonVariants, type ButtonSize, type ButtonVariant } from './variants';
