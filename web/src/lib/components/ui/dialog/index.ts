import { Dialog as DialogPrimitive } from 'bits-ui';

export { default as Content } from './dialog-content.svelte';
export { default as Overlay } from './dialog-overlay.svelte';
export { default as Title } from './dialog-title.svelte';
export { default as Description } from './dialog-description.svelte';
export { default as Header } from './dialog-header.svelte';
export { default as Footer } from './dialog-footer.svelte';

export const Root = DialogPrimitive.Root;
export const Trigger = DialogPrimitive.Trigger;
export const Close = DialogPrimitive.Close;
export const Portal = DialogPrimitive.Portal;
