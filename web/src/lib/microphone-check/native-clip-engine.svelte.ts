// The microphone check's clip engine in the desktop shell: the native clip recorder, polled for
// its level, handing back a WAV clip.
import { errorNameOf } from '$lib/recording/shared/capture/display';
import * as native from '$lib/recording/shared/capture/native-audio';
import { ClipEngineBase, defaultClock, type ClipEngine, type EngineClock } from './clip-engine.svelte';

export const NATIVE_LEVEL_POLL_MS = 100;

export interface NativeClipCommands {
	startClipRecorder: typeof native.startClipRecorder;
	getClipRecorderLevel: typeof native.getClipRecorderLevel;
	stopClipRecorder: typeof native.stopClipRecorder;
	discardClipRecorder: typeof native.discardClipRecorder;
}

export class NativeClipEngine extends ClipEngineBase {
	readonly #commands: NativeClipCommands;
	#token = 0;
	#startedAt = 0;
	#pollTimer: ReturnType<typeof setInterval> | null = null;
	#elapsedTimer: ReturnType<typeof setInterval> | null = null;
	#stopping: Promise<void> | null = null;
	// Every native call goes through this chain, so calls reach the application in click order.
	#chain: Promise<unknown> = Promise.resolve();

	constructor(commands: NativeClipCommands = native, clock: EngineClock = defaultClock) {
		super(clock);
		this.#commands = commands;
	}

	#serial<T>(call: () => Promise<T>): Promise<T> {
		const next = this.#chain.then(call, call);
		this.#chain = next.catch(() => {});
		return next;
	}

	#stopTimers() {
		if (this.#pollTimer !== null) clearInterval(this.#pollTimer);
		if (this.#elapsedTimer !== null) clearInterval(this.#elapsedTimer);
		this.#pollTimer = this.#elapsedTimer = null;
	}

	async discard(): Promise<void> {
		this.#token++;
		this.#stopTimers();
		this.level = 0;
		this.elapsedMs = 0;
		this.releaseClip();
		this.errorName = null;
		this.status = 'idle';
		try {
			await this.#serial(() => this.#commands.discardClipRecorder());
		} catch (error) {
			console.error('[microphone-check] Native discard failed:', error);
			this.errorName = errorNameOf(error, 'NativeDiscardError');
			this.status = 'error';
		}
	}

	async #poll(mine: number): Promise<void> {
		try {
			const answer = await this.#serial(() => this.#commands.getClipRecorderLevel());
			if (mine !== this.#token || this.status !== 'recording') return;
			if (!answer.active) {
				this.#stopTimers();
				this.errorName = 'NativeRecorderInactive';
				this.status = 'error';
				this.level = 0;
				return;
			}
			this.level = answer.level ?? 0;
		} catch (error) {
			if (mine === this.#token) this.errorName = errorNameOf(error);
		}
	}

	async start(deviceId: string | null): Promise<boolean> {
		const settled = await this.settleBeforeStart(this.#stopping);
		if (settled !== 'go') return settled === 'running';
		const mine = ++this.#token;
		this.status = 'starting';
		try {
			const answer = await this.#serial(() => this.#commands.startClipRecorder({ device_id: deviceId }));
			if (mine !== this.#token) {
				await this.#serial(() => this.#commands.discardClipRecorder()).catch((error) =>
					console.error('[microphone-check] Unable to discard a cancelled native start:', error)
				);
				return false;
			}
			if (!answer.active) throw Object.assign(new Error('NativeRecorderInactive'), { name: 'NativeRecorderInactive' });
			this.level = answer.level ?? 0;
			this.status = 'recording';
			this.#startedAt = this.clock.now();
			this.#pollTimer = setInterval(() => void this.#poll(mine), NATIVE_LEVEL_POLL_MS);
			this.#elapsedTimer = this.countElapsed(this.#startedAt, () => mine === this.#token);
			return true;
		} catch (error) {
			if (mine !== this.#token) return false;
			this.errorName = errorNameOf(error);
			this.#stopTimers();
			await this.#serial(() => this.#commands.discardClipRecorder()).catch((e) =>
				console.error('[microphone-check] Native cleanup after start failure failed:', e)
			);
			this.status = 'error';
			return false;
		}
	}

	stop(): Promise<void> {
		if (this.status === 'stopping' && this.#stopping) return this.#stopping;
		if (this.status !== 'recording') return Promise.resolve();
		const mine = this.#token;
		this.status = 'stopping';
		this.#stopTimers();
		const elapsed = this.fixLength(this.#startedAt);
		this.#stopping = (async () => {
			try {
				const bytes = await this.#serial(() => this.#commands.stopClipRecorder());
				if (mine !== this.#token) return;
				const url = this.clock.createObjectUrl(new Blob([bytes], { type: 'audio/wav' }));
				this.recording = { url, mimeType: 'audio/wav', durationMs: elapsed };
				this.status = 'ready';
			} catch (error) {
				if (mine !== this.#token) return;
				this.errorName = errorNameOf(error);
				this.status = 'error';
			} finally {
				this.#stopping = null;
			}
		})();
		return this.#stopping;
	}
}

export const createNativeClipEngine = (commands?: NativeClipCommands, clock?: EngineClock): ClipEngine =>
	new NativeClipEngine(commands, clock);
