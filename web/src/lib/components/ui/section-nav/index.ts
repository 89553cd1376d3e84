export { default as SectionNav, type SectionNavEntry } from './section-nav.svelte';
