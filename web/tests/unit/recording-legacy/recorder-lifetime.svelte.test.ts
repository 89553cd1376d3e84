// The page's one legacy recorder is made by whichever component asks for it first and outlives
// it: what the recorder works out of its state must keep following that state afterwards.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { createLegacySessionRecorder, type LegacySessionRecorder } from '$lib/recording/legacy/recorder.svelte';
import { createPowerHold } from '$lib/recording/shared/power';
import { fakeCapture, fakeMicrophones, fakeSync, memoryStorage, scriptedService } from './fakes';

beforeEach(() => {
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const view = (recorder: LegacySessionRecorder) => ({
	phase: recorder.phase,
	actionPending: recorder.actionPending,
	hasActiveCapture: recorder.hasActiveCapture,
	canStop: recorder.canStop,
	canCancel: recorder.canCancel,
	isRecording: recorder.liveCapture.isRecording
});

it('follows a recording started after the component that made the recorder is gone', async () => {
	const storage = memoryStorage();
	let recorder!: LegacySessionRecorder;
	// A component's scope: made there and read once, as the first page to mount it does.
	const destroyComponent = $effect.root(() => {
		recorder = createLegacySessionRecorder({
			service: scriptedService().service,
			storage,
			capture: fakeCapture(storage).control,
			power: createPowerHold({ acquire: async () => {}, release: async () => {} }),
			sync: fakeSync().control,
			microphones: fakeMicrophones(),
			desktop: true
		});
		view(recorder);
	});
	destroyComponent();

	const starting = recorder.start({ sessionUuid: 'session-1' });
	expect(view(recorder)).toMatchObject({ phase: 'starting', actionPending: true, hasActiveCapture: true, canCancel: false });
	expect(await starting).toMatchObject({ ok: true });
	expect(view(recorder)).toEqual({
		phase: 'recording',
		actionPending: false,
		hasActiveCapture: true,
		canStop: true,
		canCancel: true,
		isRecording: true
	});
	expect(await recorder.stop()).toMatchObject({ ok: true });
	expect(view(recorder)).toEqual({
		phase: 'idle',
		actionPending: false,
		hasActiveCapture: false,
		canStop: false,
		canCancel: false,
		isRecording: false
	});
});
