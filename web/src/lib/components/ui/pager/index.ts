export { default as Pager } from './pager.svelte';
export { pagerItems, type PagerItem } from './items';
