export { default as AudioLevelMeter } from './audio-level-meter.svelte';
export { default as LevelBars } from './level-bars.svelte';
