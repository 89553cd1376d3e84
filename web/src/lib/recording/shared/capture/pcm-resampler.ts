// Any input rate to 16 kHz signed 16-bit, by a Blackman-windowed sinc normalised by its
// weight sum. Samples outside the history count as zeros while their weights still count, so
// the first outputs fade in and a flushed tail fades out.
//
// The kernel of an output depends only on the fractional part of its position, so kernels
// are cached per phase (quantised finely enough that the output stays within 1 LSB of the
// plain formula); common rates have 1 (48 kHz), 160 (44.1 kHz) or 320 (22.05 kHz) phases.

export const PCM_OUTPUT_RATE = 16_000;
export const RESAMPLER_BASE_HALF_WIDTH = 16;
export const RESAMPLER_CUTOFF_FACTOR = 0.92;

const PHASE_STEPS = 1 << 20;
const MAX_CACHED_KERNELS = 2048;

interface Kernel {
	/** Offset of the first tap from floor(p). */
	first: number;
	weights: Float64Array;
	sum: number;
}

/** sinc(2·cutoff·d) × Blackman(d / halfWidth); 0 beyond the half width. */
export function resamplerKernel(d: number, cutoff: number, halfWidth: number): number {
	if (Math.abs(d) > halfWidth) return 0;
	const t = 2 * cutoff * d;
	const sinc = t === 0 ? 1 : Math.sin(Math.PI * t) / (Math.PI * t);
	const window = 0.42 + 0.5 * Math.cos((Math.PI * d) / halfWidth) + 0.08 * Math.cos((2 * Math.PI * d) / halfWidth);
	return sinc * window;
}

/** Clamp to [−1, 1]; negatives × 32768, others × 32767; halves round up. */
export function floatToPcm16(value: number): number {
	const v = value < -1 ? -1 : value > 1 ? 1 : value;
	return Math.floor((v < 0 ? v * 32768 : v * 32767) + 0.5);
}

export class PcmResampler {
	readonly inputRate: number;
	readonly ratio: number;
	readonly cutoff: number;
	readonly halfWidth: number;
	#history = new Float32Array(4096);
	#historyStart = 0; // absolute index of #history[0]
	#historyLength = 0;
	#outputs = 0; // outputs produced; position = outputs × ratio
	#kernels = new Map<number, Kernel>();

	constructor(inputRate: number) {
		if (!Number.isFinite(inputRate) || !(inputRate > 0)) throw new Error(`PcmResampler: sample rate d'entrée invalide (${inputRate}).`);
		this.inputRate = inputRate;
		this.ratio = inputRate / PCM_OUTPUT_RATE;
		const scale = Math.max(1, this.ratio);
		this.cutoff = (RESAMPLER_CUTOFF_FACTOR * 0.5) / scale;
		this.halfWidth = RESAMPLER_BASE_HALF_WIDTH * scale;
	}

	/** Input samples held for the next window (bounded, whatever the length of the input). */
	get bufferedSamples(): number {
		return this.#historyLength;
	}

	process(block: Float32Array | ArrayLike<number>): Int16Array {
		this.#append(block);
		return this.#emit(false);
	}

	flush(): Int16Array {
		return this.#emit(true);
	}

	#append(block: Float32Array | ArrayLike<number>): void {
		const needed = this.#historyLength + block.length;
		if (needed > this.#history.length) {
			const grown = new Float32Array(Math.max(needed, this.#history.length * 2));
			grown.set(this.#history.subarray(0, this.#historyLength));
			this.#history = grown;
		}
		for (let i = 0; i < block.length; i++) this.#history[this.#historyLength + i] = Number(block[i]);
		this.#historyLength = needed;
	}

	#kernel(frac: number): Kernel {
		const key = Math.round(frac * PHASE_STEPS);
		let kernel = this.#kernels.get(key);
		if (kernel) return kernel;
		const phase = key / PHASE_STEPS;
		const first = Math.ceil(phase - this.halfWidth);
		const last = Math.floor(phase + this.halfWidth);
		const weights = new Float64Array(last - first + 1);
		let sum = 0;
		for (let j = first; j <= last; j++) {
			const w = resamplerKernel(phase - j, this.cutoff, this.halfWidth);
			weights[j - first] = w;
			sum += w;
		}
		kernel = { first, weights, sum };
		if (this.#kernels.size >= MAX_CACHED_KERNELS) this.#kernels.clear();
		this.#kernels.set(key, kernel);
		return kernel;
	}

	#emit(final: boolean): Int16Array {
		const last = this.#historyStart + this.#historyLength - 1;
		const history = this.#history;
		// The outputs this call can produce, counted first so one typed array holds them.
		const limit = final ? last + this.halfWidth : last - this.halfWidth;
		const count = Math.max(0, Math.floor(limit / this.ratio) - this.#outputs + 1);
		let out = new Int16Array(count + 2); // + 2 absorbs rounding in the count
		let n = 0;
		for (;;) {
			const p = this.#outputs * this.ratio;
			if (!final && p + this.halfWidth > last) break;
			if (final && p - this.halfWidth > last) break;
			const base = Math.floor(p);
			const kernel = this.#kernel(p - base);
			const weights = kernel.weights;
			const from = base + kernel.first - this.#historyStart;
			let acc = 0;
			if (from >= 0 && from + weights.length <= this.#historyLength) {
				for (let k = 0; k < weights.length; k++) acc += history[from + k] * weights[k];
			} else {
				for (let k = 0; k < weights.length; k++) {
					const rel = from + k;
					if (rel >= 0 && rel < this.#historyLength) acc += history[rel] * weights[k];
				}
			}
			const value = floatToPcm16(kernel.sum === 0 ? 0 : acc / kernel.sum);
			if (n === out.length) {
				const grown = new Int16Array(out.length * 2 + 16);
				grown.set(out);
				out = grown;
			}
			out[n++] = value;
			this.#outputs++;
		}
		const result = out.subarray(0, n);
		// Keep only what the next window needs.
		const keepFrom = Math.floor(this.#outputs * this.ratio - this.halfWidth);
		const drop = Math.min(Math.max(0, keepFrom - this.#historyStart), this.#historyLength);
		if (drop > 0) {
			history.copyWithin(0, drop, this.#historyLength);
			this.#historyStart += drop;
			this.#historyLength -= drop;
		}
		return result;
	}
}
