import { describe, expect, it } from 'vitest';
import { PcmResampler, floatToPcm16, resamplerKernel } from '$lib/recording/shared/capture/pcm-resampler';

// The resampler as its definition reads, one output at a time, with no cache and the
// position growing by the ratio: the cached resampler must stay within 1 LSB of it.
function plainResample(rate: number, blocks: Float32Array[]): number[] {
	const ratio = rate / 16000;
	const cutoff = 0.46 / Math.max(1, ratio);
	const hw = 16 * Math.max(1, ratio);
	const history: number[] = [];
	let p = 0;
	const out: number[] = [];
	const emit = (final: boolean) => {
		const last = history.length - 1;
		for (;;) {
			if (!final && p + hw > last) break;
			if (final && p - hw > last) break;
			let acc = 0;
			let sum = 0;
			for (let i = Math.ceil(p - hw); i <= Math.floor(p + hw); i++) {
				const w = resamplerKernel(p - i, cutoff, hw);
				acc += (i >= 0 && i < history.length ? history[i] : 0) * w;
				sum += w;
			}
			out.push(floatToPcm16(sum === 0 ? 0 : acc / sum));
			p += ratio;
		}
	};
	for (const block of blocks) {
		history.push(...block);
		emit(false);
	}
	emit(true);
	return out;
}

function speechLike(rate: number, seconds: number): Float32Array {
	const n = Math.round(rate * seconds);
	const s = new Float32Array(n);
	let seed = 7;
	for (let i = 0; i < n; i++) {
		seed = (seed * 1103515245 + 12345) % 2147483648;
		const noise = seed / 2147483648 - 0.5;
		s[i] = 0.4 * Math.sin((2 * Math.PI * 220 * i) / rate) + 0.25 * Math.sin((2 * Math.PI * 3100 * i) / rate) + 0.2 * noise;
	}
	return s;
}

function blocksOf(signal: Float32Array, size: number): Float32Array[] {
	const blocks: Float32Array[] = [];
	for (let i = 0; i < signal.length; i += size) blocks.push(signal.subarray(i, i + size));
	return blocks;
}

describe('PcmResampler', () => {
	it.each([
		{ rate: 16000, ratio: 1, halfWidth: 16, cutoff: 0.46 },
		{ rate: 48000, ratio: 3, halfWidth: 48, cutoff: 0.46 / 3 },
		{ rate: 8000, ratio: 0.5, halfWidth: 16, cutoff: 0.46 }
	])('derives its constants from the input rate ($rate Hz)', ({ rate, ratio, halfWidth, cutoff }) => {
		const r = new PcmResampler(rate);
		expect(r.ratio).toBe(ratio);
		expect(r.halfWidth).toBe(halfWidth);
		expect(r.cutoff).toBeCloseTo(cutoff, 12);
	});

	it.each([
		{ rate: 48000, block: 128 },
		{ rate: 44100, block: 128 },
		{ rate: 22050, block: 441 },
		{ rate: 16000, block: 160 },
		{ rate: 8000, block: 80 },
		{ rate: 47999.5, block: 1000 }
	])('stays within 1 LSB of the plain formula at $rate Hz, flush tail included', ({ rate, block }) => {
		const signal = speechLike(rate, 0.5);
		const expected = plainResample(rate, blocksOf(signal, block));
		const r = new PcmResampler(rate);
		const got: number[] = [];
		for (const b of blocksOf(signal, block)) got.push(...r.process(b));
		got.push(...r.flush());
		expect(got.length).toBe(expected.length);
		let worst = 0;
		for (let i = 0; i < got.length; i++) worst = Math.max(worst, Math.abs(got[i] - expected[i]));
		expect(worst).toBeLessThanOrEqual(1);
	});

	it('settles a constant 0.5 at 16 kHz on 16384 once the window lies inside the history', () => {
		const r = new PcmResampler(16000);
		const out = [...r.process(new Float32Array(2000).fill(0.5))];
		expect(out.slice(16, 1900).every((v) => v === 16384)).toBe(true);
		// The first outputs see zeros before the start and ring around the steady value.
		expect(out[0]).not.toBe(16384);
	});

	it('turns 48,000 samples at 48 kHz into about 16,000 outputs', () => {
		const r = new PcmResampler(48000);
		const n = r.process(new Float32Array(48000).fill(0.1)).length + r.flush().length;
		expect(n).toBe(16016);
	});

	it.each([
		[-1, -32768],
		[-2, -32768],
		[0.5, 16384],
		[1, 32767],
		[1.5, 32767],
		[0, 0],
		[-0.5, -16384]
	])('converts %f to %i', (value, pcm) => expect(floatToPcm16(value)).toBe(pcm));

	it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY])('refuses the input rate %f', (rate) => {
		expect(() => new PcmResampler(rate)).toThrow(`PcmResampler: sample rate d'entrée invalide (${rate}).`);
	});

	it('keeps only the history the next window needs', () => {
		const r = new PcmResampler(48000);
		for (let i = 0; i < 500; i++) r.process(new Float32Array(4800));
		// 50 s of audio went through; what it holds is about one window plus the last block.
		expect(r.bufferedSamples).toBeLessThan(4800 + 2 * 48 + 4);
	});
});
