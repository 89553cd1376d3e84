export { default as Combobox, type ComboboxOption } from './combobox.svelte';
