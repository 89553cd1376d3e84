// A section that opens and closes under its trigger.
import { Collapsible as CollapsiblePrimitive } from 'bits-ui';

export { default as Content } from './collapsible-content.svelte';

export const Root = CollapsiblePrimitive.Root;
export const Trigger = CollapsiblePrimitive.Trigger;
