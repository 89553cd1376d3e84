// What the microphone check needs of a clip engine (the native clip recorder in the desktop
// shell, a media recorder in a browser), and the clip bookkeeping both share. Each records at
// most one minute and hands back a local audio object to play. Every operation carries a
// token; results of an older one are dropped.
export const CLIP_LIMIT_MS = 60_000;
export const ELAPSED_UPDATE_MS = 200;

export type ClipStatus = 'idle' | 'starting' | 'recording' | 'stopping' | 'ready' | 'error';

export interface ClipRecording {
	url: string;
	mimeType: string;
	durationMs: number;
}

/** An engine's fields are reactive state: the check derives its own from them. */
export interface ClipEngine {
	readonly status: ClipStatus;
	readonly level: number;
	readonly elapsedMs: number;
	readonly errorName: string | null;
	readonly recording: ClipRecording | null;
	start(deviceId: string | null): Promise<boolean>;
	stop(): Promise<void>;
	discard(): Promise<void>;
}

export interface EngineClock {
	now(): number;
	createObjectUrl(blob: Blob): string;
	revokeObjectUrl(url: string): void;
}

export const defaultClock: EngineClock = {
	now: () => Date.now(),
	createObjectUrl: (blob) => URL.createObjectURL(blob),
	revokeObjectUrl: (url) => URL.revokeObjectURL(url)
};

/**
 * The clip state and bookkeeping both engines share. The fields are the page's reactive view;
 * only the engine writes them.
 */
export abstract class ClipEngineBase implements ClipEngine {
	status = $state<ClipStatus>('idle');
	level = $state(0);
	elapsedMs = $state(0);
	errorName = $state<string | null>(null);
	recording = $state<ClipRecording | null>(null);
	protected readonly clock: EngineClock;

	constructor(clock: EngineClock) {
		this.clock = clock;
	}

	abstract start(deviceId: string | null): Promise<boolean>;
	abstract stop(): Promise<void>;
	abstract discard(): Promise<void>;

	// Counts the clip's time while the recording of this start runs, and ends it at the limit.
	protected countElapsed(startedAt: number, current: () => boolean) {
		return setInterval(() => {
			if (!current() || this.status !== 'recording') return;
			this.elapsedMs = Math.min(this.clock.now() - startedAt, CLIP_LIMIT_MS);
			if (this.clock.now() - startedAt >= CLIP_LIMIT_MS) void this.stop();
		}, ELAPSED_UPDATE_MS);
	}

	// On stop: the level falls to zero and the clip's length is fixed; answers that length.
	protected fixLength(startedAt: number): number {
		this.level = 0;
		this.elapsedMs = Math.min(this.clock.now() - startedAt, CLIP_LIMIT_MS);
		return this.elapsedMs;
	}

	protected releaseClip() {
		if (this.recording) this.clock.revokeObjectUrl(this.recording.url);
		this.recording = null;
	}

	/**
	 * The start rule both engines share: a start while one runs answers at once, one during a
	 * stop waits for it, and the last clip goes first. Answers whether the start goes on.
	 */
	protected async settleBeforeStart(stopping: Promise<void> | null): Promise<'running' | 'go' | 'failed'> {
		if (this.status === 'starting' || this.status === 'recording') return 'running';
		if (this.status === 'stopping' && stopping) await stopping.catch(() => {});
		await this.discard();
		return this.status === 'error' ? 'failed' : 'go';
	}
}
