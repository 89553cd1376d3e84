// The served worklet file itself ("pcm-processor"), run in a small stand-in of the audio
// rendering scope: its chunks, its level, and decimation that keeps 16,000 samples a second
// because the read position carries from block to block.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

const SOURCE = readFileSync(resolve(process.cwd(), 'static/pcm-processor.worklet.js'), 'utf8');
const BLOCK = 128;

type Message = { type: 'level'; level: number } | { type: 'audio'; pcm: ArrayBuffer };

function loadProcessor(rate: number) {
	const registered = new Map<string, new (options: unknown) => { process(inputs: Float32Array[][]): boolean }>();
	const messages: Message[] = [];
	class AudioWorkletProcessor {
		port = { postMessage: (message: Message) => void messages.push(message) };
	}
	runInNewContext(SOURCE, {
		AudioWorkletProcessor,
		registerProcessor: (name: string, ctor: never) => registered.set(name, ctor),
		sampleRate: rate,
		Float32Array,
		Int16Array,
		Math
	});
	const Processor = registered.get('pcm-processor');
	if (!Processor) throw new Error('pcm-processor was not registered');
	const processor = new Processor({ processorOptions: { sampleRate: rate } });
	const audio = () =>
		messages.filter((m): m is Extract<Message, { type: 'audio' }> => m.type === 'audio').map((m) => new Int16Array(m.pcm));
	return { processor, messages, audio };
}

/** Output samples after the given blocks: those posted plus those waiting in the worklet's chunk buffer. */
function outputCount(rate: number, blocks: number): number {
	const { processor, audio } = loadProcessor(rate);
	const block = new Float32Array(BLOCK).fill(0.25);
	for (let b = 0; b < blocks; b++) processor.process([[block]]);
	return audio().length * 4096 + (processor as unknown as { filled: number }).filled;
}

describe('pcm-processor worklet', () => {
	it('posts each block level and 4,096-sample chunks scaled ×32,768 below zero and ×32,767 above, clamped', () => {
		const { processor, messages, audio } = loadProcessor(16_000);
		const block = new Float32Array(BLOCK);
		block.set([-1.5, -1, -0.5, 0, 0.5, 1, 1.5]);
		for (let b = 0; b < 32; b++) processor.process([[block]]);
		expect(messages.filter((m) => m.type === 'level')).toHaveLength(32);
		const level = messages[0] as { level: number };
		expect(level.level).toBeCloseTo(Math.sqrt((2.25 + 1 + 0.25 + 0 + 0.25 + 1 + 2.25) / BLOCK), 6);
		const [chunk] = audio();
		expect(chunk).toHaveLength(4096);
		expect([...chunk.slice(0, 7)]).toEqual([-32768, -32768, -16384, 0, 16383, 32767, 32767]);
		// Empty blocks are skipped.
		processor.process([[]]);
		processor.process([]);
		expect(messages).toHaveLength(33);
	});

	// One second of input, in 128-sample blocks (rounded up). The old per-block rounding is
	// floor(128 / ratio) outputs a block, whatever the fraction.
	it.each([
		{ rate: 48_000, blocks: 375, perBlockRounding: 375 * 42 },
		{ rate: 44_100, blocks: 345, perBlockRounding: 345 * 46 },
		{ rate: 22_050, blocks: 173, perBlockRounding: 173 * 92 },
		{ rate: 96_000, blocks: 750, perBlockRounding: 750 * 21 }
	])('at $rate Hz one second gives 16,000 samples (per-block rounding: $perBlockRounding)', ({ rate, blocks, perBlockRounding }) => {
		const expected = Math.floor((blocks * BLOCK - 1) / (rate / 16_000)) + 1;
		expect(Math.abs(expected - 16_000)).toBeLessThanOrEqual(Math.ceil(BLOCK / (rate / 16_000)));
		expect(outputCount(rate, blocks)).toBe(expected);
		// What rounding every block on its own would have lost in that second.
		expect(expected - perBlockRounding).toBeGreaterThan(80);
	});

	it('at 48 kHz the first chunk comes after 96 blocks (42 or 43 samples a block), not 98', () => {
		const { processor, audio } = loadProcessor(48_000);
		const block = new Float32Array(BLOCK).fill(0.1);
		let blocks = 0;
		while (audio().length === 0) {
			processor.process([[block]]);
			blocks += 1;
		}
		expect(blocks).toBe(96);
	});

	it('interpolates across block boundaries: a ramp in gives the same ramp at the output positions', () => {
		const rate = 44_100;
		const ratio = rate / 16_000;
		const { processor, audio } = loadProcessor(rate);
		const slope = 1 / 20_000;
		let n = 0;
		while (audio().length === 0) {
			const block = new Float32Array(BLOCK);
			for (let i = 0; i < BLOCK; i++) block[i] = n++ * slope;
			processor.process([[block]]);
		}
		const [chunk] = audio();
		for (let k = 0; k < chunk.length; k++) {
			const expected = Math.trunc(k * ratio * slope * 32767);
			expect(Math.abs(chunk[k] - expected), `sample ${k}`).toBeLessThanOrEqual(1);
		}
	});
});
