// Delivery of the page's own recordings: while recording, a pump uploads stored segments
// every 2 s and a heartbeat every 30 s tells the service the recording lives; after a stop,
// the stop is declared first and the rest drained in the background, then the local copy goes.
import type { AudioV3Delivery, DeliveryContext } from '../engine';
import { sleep } from '../engine';
import { reportRecordingIncident, type RecordingService, type ServiceOutcome } from '../service';
import { ownerClaims as defaultClaims } from './owner-claims';
import { recordingStore, type PendingStore } from './store';
import { TerminalSegmentError, uploadPending, type PutFunction } from './upload';

export const UPLOAD_PUMP_MS = 2_000;
export const HEARTBEAT_MS = 30_000;
export const FINAL_ATTEMPTS = 4;
export const FINAL_FIRST_WAIT_MS = 500;

class BackgroundDeliveries {
	#count = $state(0);

	get inFlightCount(): number {
		return this.#count;
	}

	began(): void {
		this.#count += 1;
	}

	ended(): void {
		this.#count -= 1;
	}
}

const inFlight = new BackgroundDeliveries();

/** Browser recordings still being delivered after their stop (always 0 on the desktop). */
export const backgroundDelivery: { readonly inFlightCount: number } = inFlight;

export interface BrowserDeliveryOptions {
	store?: PendingStore;
	put?: PutFunction;
	claims?: { end(recordingId: string): void };
}

/** How a background stop or cancel ended: "busy" when one already runs for that recording. */
export type BackgroundOutcome = 'done' | 'failed' | 'refused' | 'busy';

export interface BrowserDelivery extends AudioV3Delivery {
	/** Declares the stop, uploads what is left and deletes the local copy. */
	stopAndDrain(recordingId: string, clientInstanceId: string): Promise<BackgroundOutcome>;
	cancelAndDiscard(recordingId: string, clientInstanceId: string): Promise<BackgroundOutcome>;
}

async function finalRequest(action: 'stop' | 'cancel', send: () => Promise<ServiceOutcome>): Promise<ServiceOutcome> {
	let last: ServiceOutcome | undefined;
	for (let attempt = 1; attempt <= FINAL_ATTEMPTS; attempt++) {
		last = await send();
		if (last.ok) return last;
		if (attempt < FINAL_ATTEMPTS) await sleep(FINAL_FIRST_WAIT_MS * 2 ** (attempt - 1));
	}
	if (last?.networkError instanceof Error) throw last.networkError;
	throw Object.assign(new Error(`Recording ${action} failed.`), { code: last?.code, status: last?.status });
}

export class BrowserAudioV3Delivery implements BrowserDelivery {
	readonly #service: RecordingService;
	readonly #options: BrowserDeliveryOptions;
	readonly #claims: { end(recordingId: string): void };
	readonly #live = new Map<string, { pump: ReturnType<typeof setInterval>; heartbeat: ReturnType<typeof setInterval> }>();
	readonly #running = new Set<string>();
	// The pump run in progress per recording: the final drain waits for it, so no segment is
	// sent twice at once.
	readonly #pumpRuns = new Map<string, Promise<void>>();

	constructor(service: RecordingService, options: BrowserDeliveryOptions = {}) {
		this.#service = service;
		this.#options = options;
		this.#claims = options.claims ?? defaultClaims;
	}

	#store(): PendingStore {
		return this.#options.store ?? recordingStore();
	}

	#uploads() {
		return { service: this.#service, store: this.#store(), put: this.#options.put };
	}

	async #inBackground(recordingId: string, work: () => Promise<void>): Promise<BackgroundOutcome> {
		if (this.#running.has(recordingId)) return 'busy';
		this.#running.add(recordingId);
		inFlight.began();
		try {
			await this.#pumpRuns.get(recordingId);
			await work();
			return 'done';
		} finally {
			this.#claims.end(recordingId);
			this.#running.delete(recordingId);
			inFlight.ended();
		}
	}

	async begin(context: DeliveryContext): Promise<void> {
		const { recordingId, clientInstanceId } = context;
		const service = this.#service;
		this.stopLive(recordingId);
		let pumping = false;
		const pump = setInterval(async () => {
			if (pumping) return;
			pumping = true;
			const run = uploadPending(this.#uploads(), recordingId, clientInstanceId)
				.then(() => {})
				.catch((error) => console.error('[audio-v3] upload pump error:', error))
				.finally(() => {
					pumping = false;
					if (this.#pumpRuns.get(recordingId) === run) this.#pumpRuns.delete(recordingId);
				});
			this.#pumpRuns.set(recordingId, run);
		}, UPLOAD_PUMP_MS);
		const heartbeat = setInterval(async () => {
			const answer = await service.heartbeat(recordingId, { client_instance_id: clientInstanceId });
			if (!answer.ok) {
				console.error('[audio-v3] heartbeat error:', answer.networkError ?? answer.status);
				return;
			}
			if (this.#live.has(recordingId) && answer.data?.status !== 'recording') context.onStopRequest('RecordingInvalidated');
		}, HEARTBEAT_MS);
		this.#live.set(recordingId, { pump, heartbeat });
	}

	stopLive(recordingId: string): void {
		const timers = this.#live.get(recordingId);
		if (!timers) return;
		clearInterval(timers.pump);
		clearInterval(timers.heartbeat);
		this.#live.delete(recordingId);
	}

	finishStop(recordingId: string, clientInstanceId: string): void {
		this.stopLive(recordingId);
		void this.stopAndDrain(recordingId, clientInstanceId);
	}

	finishCancel(recordingId: string, clientInstanceId: string): void {
		this.stopLive(recordingId);
		void this.cancelAndDiscard(recordingId, clientInstanceId);
	}

	discardLocal(recordingId: string): Promise<void> {
		return this.#store().discardRecording(recordingId);
	}

	async stopAndDrain(recordingId: string, clientInstanceId: string): Promise<BackgroundOutcome> {
		const service = this.#service;
		try {
			return await this.#inBackground(recordingId, async () => {
				const segmentCount = await this.#store().segmentCount(recordingId);
				await finalRequest('stop', () => service.stop(recordingId, { client_instance_id: clientInstanceId, segment_count: segmentCount }));
				while ((await uploadPending(this.#uploads(), recordingId, clientInstanceId)) > 0) {
					// Listed again after each pass: nothing written late is left behind.
				}
				await this.#store().discardRecording(recordingId);
			});
		} catch (error) {
			console.error(`[audio-v3] background stop+drain failed for ${recordingId}:`, error);
			void reportRecordingIncident(service, recordingId, {
				source: 'browser',
				code: 'stop_drain_failed',
				details: { phase: 'stop_and_drain' }
			});
			return error instanceof TerminalSegmentError ? 'refused' : 'failed';
		}
	}

	async cancelAndDiscard(recordingId: string, clientInstanceId: string): Promise<BackgroundOutcome> {
		const service = this.#service;
		try {
			return await this.#inBackground(recordingId, async () => {
				await finalRequest('cancel', () => service.cancel(recordingId, { client_instance_id: clientInstanceId }));
				await this.#store().discardRecording(recordingId);
			});
		} catch (error) {
			console.error(`[audio-v3] background cancel+discard failed for ${recordingId}:`, error);
			void reportRecordingIncident(service, recordingId, {
				source: 'browser',
				code: 'browser_cancel_delivery_failed',
				details: { phase: 'cancel_and_discard' }
			});
			return 'failed';
		}
	}
}

export function createBrowserDelivery(service: RecordingService, options: BrowserDeliveryOptions = {}): BrowserDelivery {
	return new BrowserAudioV3Delivery(service, options);
}
