// Throughput of the page's resampler (the dictation path's), as a multiple of real time,
// per input rate; run: npx vitest bench --run bench/. The native recording resampler's
// figures come from build/bench/audio_v3/audio_v3_resampler_bench on the same machine.
import { bench, describe } from 'vitest';
import { PcmResampler } from '../src/lib/recording/shared/capture/pcm-resampler';

const SECONDS = 2;
for (const rate of [48000, 44100, 22050]) {
	const block = 128; // one Web Audio render quantum, as the worklet posts it
	const input = new Float32Array(rate * SECONDS);
	for (let i = 0; i < input.length; i++) input[i] = 0.4 * Math.sin((2 * Math.PI * 440 * i) / rate) + 0.1 * Math.sin(i);
	describe(`PcmResampler ${rate} Hz → 16 kHz, ${SECONDS} s of audio per run`, () => {
		bench(`${rate} Hz`, () => {
			const r = new PcmResampler(rate);
			for (let at = 0; at < input.length; at += block) r.process(input.subarray(at, at + block));
			r.flush();
		});
	});
}
