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

export function clipState() {
	const state = $state({
		status: 'idle' as ClipStatus,
		level: 0,
		elapsedMs: 0,
		errorName: null as string | null,
		recording: null as ClipRecording | null
	});
	return state;
}

export type ClipState = ReturnType<typeof clipState>;

// Counts the clip's time while the recording of this start runs, and ends it at the limit.
export function countElapsed(state: ClipState, clock: EngineClock, startedAt: number, current: () => boolean, stop: () => Promise<void>) {
	return setInterval(() => {
		if (!current() || state.status !== 'recording') return;
		state.elapsedMs = Math.min(clock.now() - startedAt, CLIP_LIMIT_MS);
		if (clock.now() - startedAt >= CLIP_LIMIT_MS) void stop();
	}, ELAPSED_UPDATE_MS);
}

// On stop: the level falls to zero and the clip's length is fixed; answers that length.
export function fixLength(state: ClipState, clock: EngineClock, startedAt: number): number {
	state.level = 0;
	state.elapsedMs = Math.min(clock.now() - startedAt, CLIP_LIMIT_MS);
	return state.elapsedMs;
}

export function releaseClip(state: ClipState, clock: EngineClock) {
	if (state.recording) clock.revokeObjectUrl(state.recording.url);
	state.recording = null;
}

export function clipView(state: ClipState) {
	return {
		get status() {
			return state.status;
		},
		get level() {
			return state.level;
		},
		get elapsedMs() {
			return state.elapsedMs;
		},
		get errorName() {
			return state.errorName;
		},
		get recording() {
			return state.recording;
		}
	};
}

/**
 * The start rule both engines share: a start while one runs answers at once, one during a stop
 * waits for it, and the last clip goes first. Answers whether the start goes on.
 */
export async function settleBeforeStart(state: ClipState, stopping: Promise<void> | null, discard: () => Promise<void>): Promise<'running' | 'go' | 'failed'> {
	if (state.status === 'starting' || state.status === 'recording') return 'running';
	if (state.status === 'stopping' && stopping) await stopping.catch(() => {});
	await discard();
	return state.status === 'error' ? 'failed' : 'go';
}
