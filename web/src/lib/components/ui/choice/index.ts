export { default as Checkbox } from './checkbox.svelte';
export { default as RadioOption } from './radio-option.svelte';
// The kit has one select; forms that take their choices from here get that one.
export { NativeSelect } from '../native-select';
