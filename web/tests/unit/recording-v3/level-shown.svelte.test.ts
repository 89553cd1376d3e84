import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { createNativeAudioV3Engine } from '$lib/recording/v3/native-engine.svelte';
import { installFakeHost, removeFakeHost } from '../../support/fake-host.js';
import { nativeAnswers } from './fakes';

let told: boolean[];

beforeEach(() => {
	told = [];
	const respond = nativeAnswers();
	installFakeHost(window, (cmd: string, args: any) => {
		if (cmd === 'audio_v3_recorder_show_level') told.push(args.shown);
		return respond(cmd, args);
	});
});
afterEach(() => removeFakeHost(window));

const reader = (read: () => unknown) =>
	$effect.root(() => {
		$effect(() => void read());
	});

it('the host hears that the level is shown while a page effect reads it, and that it is not once none does', async () => {
	const engine = createNativeAudioV3Engine({ onLoss: () => {} });
	// Read outside any effect, as the audio-health watch reads it: nothing is shown.
	void engine.level;
	const meter = reader(() => engine.level);
	const other = reader(() => engine.level);
	flushSync();
	await vi.waitFor(() => expect(told).toEqual([true]));
	meter();
	await Promise.resolve();
	expect(told).toEqual([true]);
	other();
	await vi.waitFor(() => expect(told).toEqual([true, false]));
	// A meter that comes back tells it again.
	const again = reader(() => engine.level);
	flushSync();
	await vi.waitFor(() => expect(told).toEqual([true, false, true]));
	again();
	await vi.waitFor(() => expect(told).toEqual([true, false, true, false]));
});
