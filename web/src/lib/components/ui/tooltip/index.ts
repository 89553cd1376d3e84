import { Tooltip as TooltipPrimitive } from 'bits-ui';

export { default as Content } from './tooltip-content.svelte';

export const Provider = TooltipPrimitive.Provider;
export const Root = TooltipPrimitive.Root;
export const Trigger = TooltipPrimitive.Trigger;
