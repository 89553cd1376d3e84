export { default as GoogleButton } from './google-button.svelte';
