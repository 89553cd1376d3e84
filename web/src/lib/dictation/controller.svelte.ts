// One dictation at a time into one session's notes: the state machine, its timers and the
// order of its steps. Every attempt has a generation; a callback, timer or message of an
// older attempt finds its generation stale and does nothing, which replaces locking.
import { claimAudioCapture } from '$lib/recording/shared/capture/claim.svelte';
import { isCaptureSignalLost } from '$lib/recording/shared/capture/watchdog.svelte';
import { createDictationCapture, type DictationCapture, type PcmHandlers } from './audio-source.svelte';
import {
	abandonDictation as abandonOnService,
	authorizeDictation as authorizeOnService,
	createDictationTransport as createTransport,
	type DictationAuthorization,
	type DictationMode,
	type DictationSocketMessage,
	type DictationTransport
} from './protocol';

export const ACTIVATION_TIMEOUT_MS = 60_000;
export const MAXIMUM_DURATION_SECONDS = 300;
export const DEFAULT_RESULT_TIMEOUT_MS = 45_000;
export const TICK_MS = 250;
export const MAX_CONFIRMED_CHARS = 100_000;
export const WARNING_BEFORE_MAXIMUM_SECONDS = 30;

export type DictationStatus = 'idle' | 'starting' | 'recording' | 'finalizing' | 'formatting' | 'error';

export interface DictationPresentation {
	interim(text: string): void;
	final(key: string, text: string): void;
	result(text: string): void;
	clear(): void;
	destroy(): void;
}

export interface DictationCollaborators {
	authorizeDictation: (sessionUuid: string, mode: DictationMode) => Promise<DictationAuthorization>;
	abandonDictation: (sessionUuid: string, dictationId: string) => Promise<void>;
	createDictationCapture: (handlers: PcmHandlers) => DictationCapture;
	createDictationTransport: (
		authorization: DictationAuthorization,
		onMessage: (m: DictationSocketMessage) => void,
		onFailure: (code: string) => void
	) => DictationTransport;
}

interface Attempt {
	generation: number;
	mode: DictationMode;
	release: () => void;
	presentation: DictationPresentation;
	lastSequence: number;
	segments: string[];
	textLength: number;
	authorization?: DictationAuthorization;
	transport?: DictationTransport;
	capture?: DictationCapture;
	startedAt?: number;
	lastPcmAt?: number;
	stoppedAt?: number;
	recording: boolean;
}

const LOGGABLE_CODE = /^[A-Za-z_]{1,64}$/;

export class DictationController {
	status = $state<DictationStatus>('idle');
	errorCode = $state<string | null>(null);
	emptyResult = $state(false);
	elapsedSeconds = $state(0);
	maximumSeconds = $state(MAXIMUM_DURATION_SECONDS);
	level = $state<number | null>(null);
	#cleaning = $state(false);
	#hasAttempt = $state(false);
	#destroyed = $state(false);
	readonly active = $derived(this.#hasAttempt);
	readonly canStart = $derived(!this.#destroyed && !this.#hasAttempt && !this.#cleaning);

	readonly #sessionUuid: string;
	readonly #presentationFactory: (mode: DictationMode) => DictationPresentation;
	readonly #deps: DictationCollaborators;
	readonly #now: () => number;
	#attempt: Attempt | null = null;
	#generation = 0;
	#activationTimer: ReturnType<typeof setTimeout> | null = null;
	#resultTimer: ReturnType<typeof setTimeout> | null = null;
	#ticker: ReturnType<typeof setInterval> | null = null;

	constructor(
		sessionUuid: string,
		presentationFactory: (mode: DictationMode) => DictationPresentation,
		collaborators: Partial<DictationCollaborators> = {},
		now: () => number = () => Date.now()
	) {
		this.#sessionUuid = sessionUuid;
		this.#presentationFactory = presentationFactory;
		this.#deps = {
			authorizeDictation: authorizeOnService,
			abandonDictation: abandonOnService,
			createDictationCapture,
			createDictationTransport: createTransport,
			...collaborators
		};
		this.#now = now;
	}

	#current(a: Attempt | null): boolean {
		return a !== null && this.#attempt === a && a.generation === this.#generation;
	}

	#stopTimers(): void {
		if (this.#activationTimer !== null) clearTimeout(this.#activationTimer);
		if (this.#resultTimer !== null) clearTimeout(this.#resultTimer);
		if (this.#ticker !== null) clearInterval(this.#ticker);
		this.#activationTimer = this.#resultTimer = this.#ticker = null;
	}

	#tearDown(a: Attempt, abandon: boolean): void {
		this.#generation++;
		this.#attempt = null;
		this.#hasAttempt = false;
		this.#stopTimers();
		this.level = null;
		try {
			a.presentation.destroy();
		} catch (error) {
			console.error('[dictation] editor cleanup failed', error);
		}
		try {
			a.transport?.close(abandon);
		} catch (error) {
			console.error('[dictation] socket cleanup failed', error);
		}
		if (abandon && a.authorization) {
			const id = a.authorization.dictation_id;
			this.#deps.abandonDictation(this.#sessionUuid, id).catch(() => console.warn('[dictation] abandon unavailable', { dictation_id: id }));
		}
		this.#cleaning = true;
		void (async () => {
			try {
				await a.capture?.cancel();
			} catch (error) {
				console.error('[dictation] capture cleanup failed', error);
			} finally {
				a.release();
				this.#cleaning = false;
			}
		})();
	}

	#fail(a: Attempt, code: string): void {
		if (!this.#current(a)) return;
		this.errorCode = code;
		this.status = 'error';
		console.warn('[dictation] operation failed', {
			dictation_id: a.authorization?.dictation_id ?? null,
			phase: a.recording ? 'capture_or_result' : 'starting',
			code: LOGGABLE_CODE.test(code) ? code : 'unknown'
		});
		this.#tearDown(a, true);
	}

	#complete(a: Attempt, text: string | undefined): void {
		if (!this.#current(a)) return;
		if ((this.status !== 'finalizing' && this.status !== 'formatting') || (a.mode === 'deferred_formatted' && typeof text !== 'string'))
			return this.#fail(a, 'invalid_result');
		const result = a.mode === 'deferred_formatted' ? (text as string) : a.mode === 'deferred_raw' ? a.segments.join(' ') : '';
		this.emptyResult = a.mode === 'live_raw' ? a.lastSequence === 0 : result.trim() === '';
		a.presentation.result(result);
		this.status = 'idle';
		console.info('[dictation] result applied', {
			dictation_id: a.authorization?.dictation_id,
			stop_to_insertion_ms: Math.round(this.#now() - (a.stoppedAt ?? this.#now()))
		});
		this.#tearDown(a, false);
	}

	#dispatch(a: Attempt, message: DictationSocketMessage): void {
		if (!this.#current(a) || message.dictation_id !== a.authorization?.dictation_id) return;
		switch (message.type) {
			case 'interim':
				a.presentation.interim(message.text);
				return;
			case 'segment': {
				if (message.sequence <= a.lastSequence) {
					if (message.sequence === 0) console.warn('[dictation] segment numbered 0 ignored', { dictation_id: message.dictation_id });
					return;
				}
				if (message.sequence !== a.lastSequence + 1 || a.textLength + message.text.length > MAX_CONFIRMED_CHARS)
					return this.#fail(a, 'invalid_result');
				a.lastSequence = message.sequence;
				a.textLength += message.text.length;
				if (a.mode === 'deferred_raw') a.segments.push(message.text);
				a.presentation.final(String(message.sequence), message.text);
				return;
			}
			case 'finalizing':
				void this.#stopAttempt(a);
				return;
			case 'formatting':
				if (a.mode !== 'deferred_formatted' || this.status !== 'finalizing') return this.#fail(a, 'invalid_result');
				this.status = 'formatting';
				return;
			case 'completed':
				return this.#complete(a, message.text);
			case 'error':
				return this.#fail(a, message.code);
			case 'cancelled':
				return this.#cancelAttempt();
			case 'ready':
				return;
		}
	}

	async #stopAttempt(a: Attempt): Promise<void> {
		if (!this.#current(a) || this.status !== 'recording') return;
		this.status = 'finalizing';
		a.stoppedAt = this.#now();
		if (this.#ticker !== null) clearInterval(this.#ticker);
		this.#ticker = null;
		const waitMs = a.authorization?.result_timeout_seconds ? a.authorization.result_timeout_seconds * 1000 : DEFAULT_RESULT_TIMEOUT_MS;
		this.#resultTimer = setTimeout(() => this.#fail(a, 'result_timeout'), waitMs);
		try {
			// All audio still held is sent before the stop message.
			await a.capture?.stop();
			if (!this.#current(a)) return;
			this.level = null;
			a.transport?.stop();
		} catch {
			this.#fail(a, 'audio_drain_failed');
		}
	}

	#cancelAttempt(): void {
		const a = this.#attempt;
		if (!a) return;
		this.status = 'idle';
		this.#tearDown(a, true);
	}

	readonly start = async (mode: DictationMode): Promise<void> => {
		if (this.#destroyed || this.#attempt !== null || this.#cleaning) return;
		const release = claimAudioCapture('dictation');
		if (!release) {
			this.status = 'error';
			this.errorCode = 'CaptureBusy';
			return;
		}
		let presentation: DictationPresentation;
		try {
			presentation = this.#presentationFactory(mode);
		} catch {
			release();
			this.status = 'error';
			this.errorCode = 'editor_unavailable';
			return;
		}
		this.status = 'starting';
		this.errorCode = null;
		this.emptyResult = false;
		this.elapsedSeconds = 0;
		const a: Attempt = {
			generation: ++this.#generation,
			mode,
			release,
			presentation,
			lastSequence: 0,
			segments: [],
			textLength: 0,
			recording: false
		};
		this.#attempt = a;
		this.#hasAttempt = true;
		this.#activationTimer = setTimeout(() => this.#fail(a, 'activation_timeout'), ACTIVATION_TIMEOUT_MS);
		try {
			const authorization = await this.#deps.authorizeDictation(this.#sessionUuid, mode);
			if (!this.#current(a)) {
				this.#deps
					.abandonDictation(this.#sessionUuid, authorization.dictation_id)
					.catch(() => console.warn('[dictation] abandon unavailable', { dictation_id: authorization.dictation_id }));
				return;
			}
			a.authorization = authorization;
			if (authorization.mode !== mode) return this.#fail(a, 'invalid_result');
			this.maximumSeconds = Math.min(MAXIMUM_DURATION_SECONDS, authorization.max_duration_seconds);
			a.transport = this.#deps.createDictationTransport(
				authorization,
				(message) => {
					try {
						this.#dispatch(a, message);
					} catch {
						this.#fail(a, 'editor_unavailable');
					}
				},
				(code) => this.#fail(a, code)
			);
			await a.transport.open();
			if (!this.#current(a)) return;
			a.capture = this.#deps.createDictationCapture({
				onPcm: (samples) => {
					if (!this.#current(a)) return;
					a.lastPcmAt = this.#now();
					try {
						a.transport?.send(samples);
					} catch {
						this.#fail(a, 'audio_transport_failed');
					}
				},
				onLevel: (level) => {
					if (this.#current(a)) this.level = level;
				},
				onEnded: () => this.#fail(a, 'capture_lost'),
				onMuted: () => this.#fail(a, 'capture_lost')
			});
			const started = await a.capture.start();
			if (!this.#current(a)) {
				void a.capture.cancel();
				return;
			}
			if (!started) return this.#fail(a, a.capture.errorName ?? 'microphone_unavailable');
			if (this.#activationTimer !== null) clearTimeout(this.#activationTimer);
			this.#activationTimer = null;
			a.startedAt = this.#now();
			a.lastPcmAt = a.startedAt;
			a.recording = true;
			this.status = 'recording';
			this.#ticker = setInterval(() => {
				if (!this.#current(a) || this.status !== 'recording') return;
				if (isCaptureSignalLost(a.lastPcmAt ?? this.#now(), this.#now())) return this.#fail(a, 'capture_lost');
				this.elapsedSeconds = Math.min(this.maximumSeconds, Math.floor((this.#now() - (a.startedAt ?? this.#now())) / 1000));
				if (this.elapsedSeconds >= this.maximumSeconds) void this.#stopAttempt(a);
			}, TICK_MS);
		} catch (error) {
			this.#fail(a, error instanceof Error ? error.message : 'activation_failed');
		}
	};

	readonly stop = (): Promise<void> => (this.#attempt ? this.#stopAttempt(this.#attempt) : Promise.resolve());
	readonly cancel = (): void => this.#cancelAttempt();
	readonly destroy = (): void => {
		this.#cancelAttempt();
		this.#destroyed = true;
	};
}
