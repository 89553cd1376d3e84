import { Popover as PopoverPrimitive } from 'bits-ui';

export { default as Content } from './popover-content.svelte';

export const Root = PopoverPrimitive.Root;
export const Trigger = PopoverPrimitive.Trigger;
export const Close = PopoverPrimitive.Close;
