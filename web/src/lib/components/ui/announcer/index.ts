export { announce } from './announce';
export { default as LiveAnnouncement } from './live-announcement.svelte';
