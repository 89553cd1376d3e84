import { DropdownMenu as DropdownMenuPrimitive } from 'bits-ui';

export { default as Content } from './dropdown-menu-content.svelte';
export { default as Item } from './dropdown-menu-item.svelte';
export { default as Separator } from './dropdown-menu-separator.svelte';
export { default as Label } from './dropdown-menu-label.svelte';

export const Root = DropdownMenuPrimitive.Root;
export const Trigger = DropdownMenuPrimitive.Trigger;
export const Group = DropdownMenuPrimitive.Group;
