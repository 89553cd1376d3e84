export { default as AudioLevelMeter } from './audio-level-meter.svelte';
