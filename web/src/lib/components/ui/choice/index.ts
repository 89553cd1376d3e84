export { default as Checkbox } from './checkbox.svelte';
export { default as RadioOption } from './radio-option.svelte';
export { default as NativeSelect } from './native-select.svelte';
