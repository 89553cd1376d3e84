// Stand-ins for the browser recording tests that run outside a browser.
import type { PendingSegment, RecordingStore, StoredRecording } from '$lib/recording/v3/browser/store';
import type { WavSegment } from '$lib/recording/v3/browser/wav-segmenter';

/** A Storage with the methods the claims use, for Node. */
export class MemoryStorage implements Storage {
	#items = new Map<string, string>();
	get length() {
		return this.#items.size;
	}
	key(i: number) {
		return [...this.#items.keys()][i] ?? null;
	}
	getItem(k: string) {
		return this.#items.get(k) ?? null;
	}
	setItem(k: string, v: string) {
		this.#items.set(k, String(v));
	}
	removeItem(k: string) {
		this.#items.delete(k);
	}
	clear() {
		this.#items.clear();
	}
}

/** A store in memory, for tests that drive time with fake timers (IndexedDB needs real ticks). */
export function memoryStore() {
	const recordings = new Map<string, StoredRecording>();
	const segments = new Map<string, Map<number, Uint8Array>>();
	const store: RecordingStore = {
		async createRecording(id, createdAt) {
			recordings.set(id, { recordingId: id, status: 'recording', createdAt, segmentCount: 0 });
			segments.set(id, new Map());
		},
		async appendSegment(id, segment: WavSegment) {
			if (!segments.has(id)) segments.set(id, new Map());
			segments.get(id)!.set(segment.index, segment.wav);
			const r = recordings.get(id);
			if (r) r.segmentCount += 1;
		},
		async finalizeRecording(id) {
			const r = recordings.get(id);
			if (r) r.status = 'stopped';
		},
		async getRecording(id) {
			return recordings.get(id) ?? null;
		},
		async listPendingSegments(id): Promise<PendingSegment[]> {
			return [...(segments.get(id)?.keys() ?? [])]
				.sort((a, b) => a - b)
				.map((index) => ({ index, bytes: async () => segments.get(id)!.get(index)! }));
		},
		async discardSegment(id, index) {
			segments.get(id)?.delete(index);
		},
		async discardRecording(id) {
			segments.delete(id);
			recordings.delete(id);
		},
		async segmentCount(id) {
			return recordings.get(id)?.segmentCount ?? 0;
		},
		async listRecordingIds() {
			return [...recordings.keys()];
		}
	};
	return { store, recordings, segments };
}

/** 16-bit samples counting up from `from` (wrapping), so order and splits are visible. */
export function ramp(count: number, from = 0): Int16Array {
	const out = new Int16Array(count);
	for (let i = 0; i < count; i++) out[i] = ((from + i) % 65536) - 32768;
	return out;
}
