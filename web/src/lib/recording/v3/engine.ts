// What the recorder needs of a capture engine (native recorder or the page's own) and of a
// delivery (native worker or the page's uploader).
import type { AudioV3LossReason } from './types';

export type EngineStatus = 'idle' | 'starting' | 'active' | 'error';

export interface AudioV3Engine {
	readonly status: EngineStatus;
	readonly level: number;
	readonly errorName: string | null;
	readonly signalLost: boolean;
	readonly storageFailing: boolean;
	/** Desktop: the service cannot be reached; the audio waits on this computer. */
	readonly serviceUnreachable?: boolean;
	/** Desktop: seconds of audio the current or last recording lost; kept until the next start. */
	readonly lostSeconds?: number;
	/** Desktop: seconds of audio a recording of this page lost (0 when none or unknown). */
	lostSecondsOf?(recordingId: string): number;
	readonly recordingId: string | null;
	/**
	 * Desktop: `listener` hears each change of `level` (it holds in between), with how long ago it
	 * happened when the host told it later (off screen); returns the unlisten.
	 */
	onLevelChange?(listener: (level: number, agoMs: number) => void): () => void;
	start(deviceId: string | null): Promise<boolean>;
	stop(): Promise<void>;
	cancel(): Promise<void>;
}

export interface EngineCallbacks {
	/** The capture ended by itself; what it captured is kept. */
	onLoss(reason: AudioV3LossReason): void;
	/** Something about the capture the service should know (browser track mute/unmute). */
	onIncident?(code: string, details: Record<string, string>): void;
}

export interface DeliveryContext {
	recordingId: string;
	sessionUuid: string;
	clientInstanceId: string;
	/** The service no longer records this recording. */
	onStopRequest(reason: AudioV3LossReason): void;
}

export interface AudioV3Delivery {
	/**
	 * What must be in place before the service is told of the recording (desktop: the native
	 * worker's delivery context). A failure ends the start before the declaration.
	 */
	prepare?(context: Omit<DeliveryContext, 'onStopRequest'>): Promise<void>;
	begin(context: DeliveryContext): Promise<void>;
	stopLive(recordingId: string): void;
	finishStop(recordingId: string, clientInstanceId: string): void;
	finishCancel(recordingId: string, clientInstanceId: string): void;
	discardLocal(recordingId: string): Promise<void>;
}

/** A random UUID, or `<prefix>-<ms>-<random below 10^9>` where random UUIDs are unavailable. */
export function newClientId(prefix: string): string {
	const uuid = globalThis.crypto?.randomUUID?.bind(globalThis.crypto);
	if (uuid) {
		try {
			return uuid();
		} catch {
			// Not a secure context.
		}
	}
	return `${prefix}-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
