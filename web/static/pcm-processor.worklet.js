// Audio worklet "pcm-processor": the first input's first channel as 16 kHz signed 16-bit
// chunks of 4,096 samples (posted with their buffer transferred), and each block's level.
//
// When the context does not run at 16 kHz the block is decimated by linear interpolation. The
// read position is carried from block to block (with the previous block's last sample for the
// step across the boundary), so the output keeps exactly 16,000 samples per second of input
// whatever the ratio: rounding each block on its own would lose the fraction every block
// (at 48 kHz, 42 samples a block instead of 42.67, a clock 1.6 % slow).
const TARGET_RATE = 16000;
const CHUNK_SAMPLES = 4096;

class PcmProcessor extends AudioWorkletProcessor {
	constructor(options) {
		super();
		const given = options && options.processorOptions && options.processorOptions.sampleRate;
		this.inputRate = typeof given === 'number' && given > 0 ? given : typeof sampleRate === 'number' ? sampleRate : TARGET_RATE;
		this.ratio = this.inputRate / TARGET_RATE;
		this.resample = Math.abs(this.inputRate - TARGET_RATE) >= 1;
		// Position of the next output sample, in input samples from the start of the next block;
		// between -1 and 0 it lies between the previous block's last sample and the next block's first.
		this.position = 0;
		this.previous = 0;
		this.buffer = new Float32Array(CHUNK_SAMPLES);
		this.filled = 0;
	}

	push(value) {
		this.buffer[this.filled++] = value;
		if (this.filled < CHUNK_SAMPLES) return;
		const pcm = new Int16Array(CHUNK_SAMPLES);
		for (let i = 0; i < CHUNK_SAMPLES; i++) {
			const v = this.buffer[i] < -1 ? -1 : this.buffer[i] > 1 ? 1 : this.buffer[i];
			pcm[i] = v < 0 ? v * 32768 : v * 32767;
		}
		this.filled = 0;
		this.port.postMessage({ type: 'audio', pcm: pcm.buffer }, [pcm.buffer]);
	}

	process(inputs) {
		const input = inputs[0];
		const block = input && input[0];
		if (!block || block.length === 0) return true;
		const length = block.length;
		let sum = 0;
		for (let i = 0; i < length; i++) sum += block[i] * block[i];
		this.port.postMessage({ type: 'level', level: Math.sqrt(sum / length) });

		if (!this.resample) {
			for (let i = 0; i < length; i++) this.push(block[i]);
			return true;
		}
		let p = this.position;
		while (p <= length - 1) {
			const i = Math.floor(p);
			const frac = p - i;
			const a = i < 0 ? this.previous : block[i];
			if (frac === 0) this.push(a);
			else this.push(a + (block[i + 1] - a) * frac);
			p += this.ratio;
		}
		this.position = p - length;
		this.previous = block[length - 1];
		return true;
	}
}

registerProcessor('pcm-processor', PcmProcessor);
