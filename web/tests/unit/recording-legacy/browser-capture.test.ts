// The page's capture of the legacy path over stand-ins of the browser's media facilities:
// the one fallback to the default microphone, the gap check, a lost track, the wake lock
// states and the stop.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBrowserPcmCapture, sampleDeficitMs, type BrowserCaptureEnvironment } from '$lib/recording/legacy/browser-capture.svelte';

beforeEach(() => {
	vi.useFakeTimers({ now: 0 });
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function media(failures: Record<string, string> = {}) {
	const requests: MediaStreamConstraints[] = [];
	const tracks: (EventTarget & { stop: ReturnType<typeof vi.fn> })[] = [];
	return {
		requests,
		tracks,
		getUserMedia: async (constraints: MediaStreamConstraints) => {
			requests.push(constraints);
			const wanted = ((constraints.audio as MediaTrackConstraints).deviceId as { exact?: string } | undefined)?.exact ?? 'default';
			if (failures[wanted]) throw new DOMException('refused', failures[wanted]);
			const track = Object.assign(new EventTarget(), { label: `Mic ${wanted}`, stop: vi.fn(), getSettings: () => ({ deviceId: wanted }) });
			tracks.push(track);
			return { getAudioTracks: () => [track], getTracks: () => [track] } as unknown as MediaStream;
		}
	};
}

function environment(options: { failures?: Record<string, string>; wakeLock?: 'ok' | 'denied' | null } = {}) {
	const m = media(options.failures);
	const ports: { onmessage: ((e: MessageEvent) => void) | null; close: ReturnType<typeof vi.fn> }[] = [];
	const contexts: { options: AudioContextOptions; closed: boolean }[] = [];
	class FakeContext extends EventTarget {
		state = 'running';
		sampleRate: number;
		audioWorklet = { addModule: vi.fn(async () => {}) };
		record: { options: AudioContextOptions; closed: boolean };
		constructor(opts: AudioContextOptions) {
			super();
			this.sampleRate = opts.sampleRate ?? 48000;
			this.record = { options: opts, closed: false };
			contexts.push(this.record);
		}
		createMediaStreamSource() {
			return { connect: vi.fn(), disconnect: vi.fn() };
		}
		async resume() {}
		async close() {
			this.record.closed = true;
		}
	}
	const sentinels: EventTarget[] = [];
	const env: BrowserCaptureEnvironment = {
		mediaDevices: m,
		AudioContext: FakeContext as unknown as BrowserCaptureEnvironment['AudioContext'],
		createWorkletNode: () => {
			const port = { onmessage: null, close: vi.fn(), postMessage: vi.fn() };
			ports.push(port);
			return { port, disconnect: vi.fn() } as unknown as AudioWorkletNode;
		},
		wakeLock:
			options.wakeLock === null
				? null
				: {
						request: async () => {
							if (options.wakeLock === 'denied') throw new DOMException('no', 'NotAllowedError');
							const s = Object.assign(new EventTarget(), { release: async () => {} });
							sentinels.push(s);
							return s;
						}
					},
		now: () => Date.now()
	};
	const chunk = () => ports.at(-1)!.onmessage?.({ data: { type: 'audio', pcm: new ArrayBuffer(8192) } } as MessageEvent);
	return { env, media: m, contexts, ports, sentinels, chunk };
}

describe('browser capture', () => {
	it.each([
		{ failure: 'NotFoundError', fallback: true },
		{ failure: 'NotReadableError', fallback: true },
		{ failure: 'OverconstrainedError', fallback: true },
		{ failure: 'NotAllowedError', fallback: false }
	])('a requested microphone failing with $failure: fallback $fallback', async ({ failure, fallback }) => {
		const t = environment({ failures: { 'mic-2': failure } });
		const capture = createBrowserPcmCapture(t.env);
		const started = capture.start('mic-2');
		if (!fallback) {
			await expect(started).rejects.toMatchObject({ name: failure });
			expect(t.media.requests).toHaveLength(1);
			expect(capture.isRecording).toBe(false);
			return;
		}
		expect(await started).toEqual({
			requestedDeviceId: 'mic-2',
			actualDeviceId: 'default',
			actualDeviceLabel: 'Mic default',
			usedFallback: true
		});
		expect(t.media.requests.map((r) => (r.audio as MediaTrackConstraints).deviceId)).toEqual([{ exact: 'mic-2' }, undefined]);
		expect(t.media.requests[0].audio).toMatchObject({
			sampleRate: { ideal: 16000 },
			channelCount: { ideal: 1 },
			echoCancellation: true,
			noiseSuppression: true
		});
		expect(t.contexts[0].options).toEqual({ sampleRate: 16000 });
		expect(capture.isRecording).toBe(true);
	});

	it('counts one gap after 3.5 s without a chunk; the next chunk ends it', async () => {
		const t = environment();
		const capture = createBrowserPcmCapture(t.env);
		await capture.start();
		await vi.advanceTimersByTimeAsync(500);
		for (let i = 0; i < 4; i++) t.chunk();
		expect(capture.duration).toBe(1);
		expect(capture.hasReceivedSignal).toBe(true);
		await vi.advanceTimersByTimeAsync(3_500);
		expect(capture).toMatchObject({ signalLost: true, audioSuspensionCount: 1 });
		await vi.advanceTimersByTimeAsync(2_000);
		expect(capture.audioSuspensionCount).toBe(1);
		t.chunk();
		expect(capture.signalLost).toBe(false);
	});

	it('a track that ends reports the lost microphone once; stop stops the tracks without reporting', async () => {
		const t = environment();
		const capture = createBrowserPcmCapture(t.env);
		const lost = vi.fn();
		capture.setCaptureLostHandler(lost);
		await capture.start();
		t.media.tracks[0].dispatchEvent(new Event('ended'));
		t.media.tracks[0].dispatchEvent(new Event('ended'));
		expect(lost).toHaveBeenCalledTimes(1);
		expect(capture).toMatchObject({ deviceDisconnected: true, signalLost: true, isRecording: true });
		await capture.stop();
		expect(t.media.tracks[0].stop).toHaveBeenCalled();
		expect(t.ports[0].close).toHaveBeenCalled();
		expect(capture).toMatchObject({ isRecording: false, audioContextState: 'closed', deviceDisconnected: false, duration: 0 });
		expect(t.contexts[0].closed).toBe(true);
	});

	it.each([
		{ wakeLock: 'ok' as const, during: 'active', systemRelease: 'lost' },
		{ wakeLock: 'denied' as const, during: 'denied', systemRelease: 'denied' },
		{ wakeLock: null, during: 'unsupported', systemRelease: 'unsupported' }
	])('screen wake lock $wakeLock: $during while recording, released at stop', async ({ wakeLock, during, systemRelease }) => {
		const t = environment({ wakeLock });
		const capture = createBrowserPcmCapture(t.env);
		await capture.start();
		await vi.waitFor(() => expect(capture.wakeLockStatus).toBe(during));
		t.sentinels[0]?.dispatchEvent(new Event('release'));
		expect(capture.wakeLockStatus).toBe(systemRelease);
		await capture.stop();
		expect(capture.wakeLockStatus).toBe(wakeLock === null ? 'unsupported' : 'released');
	});

	it('works out the sample deficit from the elapsed time', () => {
		expect(sampleDeficitMs(10_000, 160_000)).toBe(0);
		expect(sampleDeficitMs(10_000, 80_000)).toBe(5_000);
		expect(sampleDeficitMs(1_000, 20_000)).toBe(0);
	});
});
