export { default as DateInput } from './date-input.svelte';
export { datePattern, dateText, datePartOrder, groupDigits, readDateText } from './date-text';
