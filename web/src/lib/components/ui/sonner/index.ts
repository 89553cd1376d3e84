// Toasts: raise them with `toast.success|error|warning|info|loading(text, { id })`; a toast
// raised with the id of one still shown replaces it. The root layout mounts the Toaster.
export { toast } from 'svelte-sonner';
export { default as Toaster } from './toaster.svelte';
