export { default as Frame } from './rich-text-frame.svelte';
export { default as Area } from './rich-text-area.svelte';
export { default as Toolbar } from './rich-text-toolbar.svelte';
export { default as ToolbarButton } from './rich-text-toolbar-button.svelte';
export { default as ToolbarSeparator } from './rich-text-toolbar-separator.svelte';
