import { afterEach, describe, expect, it, vi } from 'vitest';
import { startBrowserPcmCapture, type BrowserCaptureEnvironment } from '$lib/recording/shared/capture/browser-capture';

// A capture graph of plain objects: the worklet port is driven by the test.
function fakeEnvironment(options: { answerStop: boolean }) {
	const tracks = [{ stop: vi.fn(), addEventListener: vi.fn() }];
	const stream = { getAudioTracks: () => tracks, getTracks: () => tracks } as unknown as MediaStream;
	const port = {
		onmessage: null as ((e: MessageEvent) => void) | null,
		postMessage: vi.fn((message: { type: string }) => {
			if (message.type === 'stop' && options.answerStop)
				queueMicrotask(() => port.onmessage?.({ data: { type: 'stopped' } } as MessageEvent));
		})
	};
	const node = { port, disconnect: vi.fn() };
	const context = {
		state: 'running',
		sampleRate: 48000,
		resume: vi.fn(async () => {}),
		close: vi.fn(async () => {}),
		addEventListener: vi.fn(),
		removeEventListener: vi.fn(),
		audioWorklet: { addModule: vi.fn(async () => {}) },
		createMediaStreamSource: vi.fn(() => ({ connect: vi.fn(), disconnect: vi.fn() }))
	};
	const getUserMedia = vi.fn(async () => stream);
	const env: BrowserCaptureEnvironment = {
		getUserMedia,
		createAudioContext: () => context as unknown as AudioContext,
		createWorkletNode: () => node as unknown as AudioWorkletNode
	};
	return { env, port, context, tracks, getUserMedia };
}

afterEach(() => vi.useRealTimers());

describe('browser capture graph', () => {
	it('asks for the raw microphone, resamples worklet blocks and flushes after the drain', async () => {
		const f = fakeEnvironment({ answerStop: true });
		const pcm: number[] = [];
		const levels: number[] = [];
		const capture = await startBrowserPcmCapture(
			'mic-1',
			{ onPcm: (s) => pcm.push(...s), onLevel: (l) => levels.push(l) },
			{ drainWorklet: true },
			f.env
		);
		expect(f.getUserMedia).toHaveBeenCalledWith({
			audio: {
				channelCount: { ideal: 1 },
				echoCancellation: false,
				noiseSuppression: false,
				autoGainControl: false,
				deviceId: { exact: 'mic-1' }
			}
		});
		expect(capture.inputSampleRate).toBe(48000);
		f.port.onmessage!({ data: { type: 'level', level: 0.25 } } as MessageEvent);
		for (let i = 0; i < 10; i++)
			f.port.onmessage!({ data: { type: 'audio', samples: new Float32Array(480).fill(0.5).buffer } } as MessageEvent);
		const beforeStop = pcm.length;
		await capture.stop();
		expect(levels).toEqual([0.25]);
		expect(pcm.length).toBeGreaterThan(beforeStop); // the flushed tail
		expect(pcm.length).toBe(1600 + 16);
		expect(f.tracks[0].stop).toHaveBeenCalled();
		expect(f.context.close).toHaveBeenCalled();
		expect(capture.stop()).toBe(capture.stop());
	});

	it('rejects with AudioDrainTimeout when the worklet never answers, and closes the context anyway', async () => {
		vi.useFakeTimers();
		const f = fakeEnvironment({ answerStop: false });
		const capture = await startBrowserPcmCapture(null, { onPcm: () => {}, onLevel: () => {} }, { drainWorklet: true }, f.env);
		const stopped = capture.stop();
		const outcome = expect(stopped).rejects.toMatchObject({ name: 'AudioDrainTimeout' });
		await vi.advanceTimersByTimeAsync(1999);
		expect(f.context.close).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		await outcome;
		expect(f.context.close).toHaveBeenCalled();
	});

	it('stops the tracks and closes the context when the worklet cannot load', async () => {
		const f = fakeEnvironment({ answerStop: true });
		f.context.audioWorklet.addModule.mockRejectedValueOnce(Object.assign(new Error('blocked'), { name: 'AbortError' }));
		await expect(
			startBrowserPcmCapture(null, { onPcm: () => {}, onLevel: () => {} }, { drainWorklet: false }, f.env)
		).rejects.toMatchObject({ name: 'AbortError' });
		expect(f.tracks[0].stop).toHaveBeenCalled();
		expect(f.context.close).toHaveBeenCalled();
	});
});
