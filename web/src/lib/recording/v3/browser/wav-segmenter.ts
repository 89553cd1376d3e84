// Cuts 16 kHz mono 16-bit PCM into 10-second WAV segments, the same files the native
// recorder writes: a 44-byte header and the samples, little-endian.
export const SAMPLE_RATE = 16_000;
export const SAMPLES_PER_SEGMENT = 160_000;
export const WAV_HEADER_BYTES = 44;

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export interface WavSegment {
	index: number;
	wav: Uint8Array;
	sampleCount: number;
	durationMs: number;
}

export function wavHeader(dataBytes: number): Uint8Array {
	const header = new Uint8Array(WAV_HEADER_BYTES);
	const view = new DataView(header.buffer);
	const ascii = (at: number, text: string) => {
		for (let i = 0; i < text.length; i++) header[at + i] = text.charCodeAt(i);
	};
	ascii(0, 'RIFF');
	view.setUint32(4, 36 + dataBytes, true);
	ascii(8, 'WAVE');
	ascii(12, 'fmt ');
	view.setUint32(16, 16, true);
	view.setUint16(20, 1, true); // PCM
	view.setUint16(22, 1, true); // mono
	view.setUint32(24, SAMPLE_RATE, true);
	view.setUint32(28, SAMPLE_RATE * 2, true);
	view.setUint16(32, 2, true);
	view.setUint16(34, 16, true);
	ascii(36, 'data');
	view.setUint32(40, dataBytes, true);
	return header;
}

/** Milliseconds of a sample count, rounded to the nearest, halves up. */
export function durationMsOf(sampleCount: number): number {
	return Math.floor((sampleCount * 1000) / SAMPLE_RATE + 0.5);
}

export class WavSegmenter {
	#chunks: Int16Array[] = [];
	#pending = 0;
	#nextIndex = 0;
	readonly #perSegment: number;

	constructor(samplesPerSegment = SAMPLES_PER_SEGMENT) {
		this.#perSegment = samplesPerSegment;
	}

	get pendingSamples(): number {
		return this.#pending;
	}

	/** Adds samples and returns the segments they completed, oldest first. */
	push(samples: Int16Array): WavSegment[] {
		if (samples.length === 0) return [];
		this.#chunks.push(samples);
		this.#pending += samples.length;
		const out: WavSegment[] = [];
		while (this.#pending >= this.#perSegment) out.push(this.#cut(this.#perSegment));
		return out;
	}

	/** The remaining samples as the last, shorter segment; null when none are pending. */
	flush(): WavSegment | null {
		return this.#pending > 0 ? this.#cut(this.#pending) : null;
	}

	#cut(count: number): WavSegment {
		const wav = new Uint8Array(WAV_HEADER_BYTES + count * 2);
		wav.set(wavHeader(count * 2), 0);
		const view = new DataView(wav.buffer);
		// One copy into the file; sample by sample only on a big-endian machine.
		const samples = LITTLE_ENDIAN ? new Int16Array(wav.buffer, WAV_HEADER_BYTES, count) : null;
		let written = 0;
		while (written < count) {
			const chunk = this.#chunks[0];
			const take = Math.min(chunk.length, count - written);
			if (samples) samples.set(take === chunk.length ? chunk : chunk.subarray(0, take), written);
			else for (let i = 0; i < take; i++) view.setInt16(WAV_HEADER_BYTES + (written + i) * 2, chunk[i], true);
			written += take;
			if (take === chunk.length) this.#chunks.shift();
			else this.#chunks[0] = chunk.subarray(take);
		}
		this.#pending -= count;
		return { index: this.#nextIndex++, wav, sampleCount: count, durationMs: durationMsOf(count) };
	}
}
