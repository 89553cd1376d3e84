// One recording's path from PCM to IndexedDB: segments are stored in order, one at a time;
// the first failed write ends the recording's storage (the engine then stops the capture).
import { WavSegmenter, type WavSegment } from './wav-segmenter';
import type { RecordingStore } from './store';

export class BrowserSegmentWriter {
	readonly #segmenter = new WavSegmenter();
	#chain: Promise<void> = Promise.resolve();
	#closed = false;
	#failed = false;

	constructor(
		readonly recordingId: string,
		private readonly store: RecordingStore,
		private readonly onPersistenceFailure: (error: unknown) => void
	) {}

	get failed(): boolean {
		return this.#failed;
	}

	write(samples: Int16Array): void {
		if (this.#closed) return;
		for (const segment of this.#segmenter.push(samples)) this.#queue(segment);
	}

	#queue(segment: WavSegment): void {
		if (this.#failed) return;
		this.#chain = this.#chain.then(async () => {
			if (this.#failed) return;
			try {
				await this.store.appendSegment(this.recordingId, segment);
			} catch (error) {
				this.#failed = true;
				this.#closed = true;
				this.onPersistenceFailure(error);
			}
		});
	}

	/** Stores the last, shorter segment and marks the recording stopped (unless a write failed). */
	async finalize(): Promise<void> {
		this.#closed = true;
		const last = this.#segmenter.flush();
		if (last) this.#queue(last);
		await this.#chain;
		if (!this.#failed) await this.store.finalizeRecording(this.recordingId);
	}
}
