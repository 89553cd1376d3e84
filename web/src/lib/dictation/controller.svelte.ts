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
	createDictationTransport: (authorization: DictationAuthorization, onMessage: (m: DictationSocketMessage) => void, onFailure: (code: string) => void) => DictationTransport;
}

export interface DictationController {
	readonly status: DictationStatus;
	readonly active: boolean;
	readonly canStart: boolean;
	readonly errorCode: string | null;
	readonly emptyResult: boolean;
	readonly elapsedSeconds: number;
	readonly maximumSeconds: number;
	readonly level: number | null;
	start(mode: DictationMode): Promise<void>;
	stop(): Promise<void>;
	cancel(): void;
	destroy(): void;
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

export function createDictationController(
	sessionUuid: string,
	presentationFactory: (mode: DictationMode) => DictationPresentation,
	collaborators: Partial<DictationCollaborators> = {},
	now: () => number = () => Date.now()
): DictationController {
	const deps: DictationCollaborators = {
		authorizeDictation: authorizeOnService,
		abandonDictation: abandonOnService,
		createDictationCapture,
		createDictationTransport: createTransport,
		...collaborators
	};
	const state = $state({
		status: 'idle' as DictationStatus,
		errorCode: null as string | null,
		emptyResult: false,
		elapsedSeconds: 0,
		maximumSeconds: MAXIMUM_DURATION_SECONDS,
		level: null as number | null,
		cleaning: false,
		hasAttempt: false,
		destroyed: false
	});
	let attempt: Attempt | null = null;
	let generation = 0;
	let activationTimer: ReturnType<typeof setTimeout> | null = null;
	let resultTimer: ReturnType<typeof setTimeout> | null = null;
	let ticker: ReturnType<typeof setInterval> | null = null;

	const current = (a: Attempt | null): boolean => a !== null && attempt === a && a.generation === generation;

	function stopTimers(): void {
		if (activationTimer !== null) clearTimeout(activationTimer);
		if (resultTimer !== null) clearTimeout(resultTimer);
		if (ticker !== null) clearInterval(ticker);
		activationTimer = resultTimer = ticker = null;
	}

	function tearDown(a: Attempt, abandon: boolean): void {
		generation++;
		attempt = null;
		state.hasAttempt = false;
		stopTimers();
		state.level = null;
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
			deps.abandonDictation(sessionUuid, id).catch(() => console.warn('[dictation] abandon unavailable', { dictation_id: id }));
		}
		state.cleaning = true;
		void (async () => {
			try {
				await a.capture?.cancel();
			} catch (error) {
				console.error('[dictation] capture cleanup failed', error);
			} finally {
				a.release();
				state.cleaning = false;
			}
		})();
	}

	function fail(a: Attempt, code: string): void {
		if (!current(a)) return;
		state.errorCode = code;
		state.status = 'error';
		console.warn('[dictation] operation failed', {
			dictation_id: a.authorization?.dictation_id ?? null,
			phase: a.recording ? 'capture_or_result' : 'starting',
			code: LOGGABLE_CODE.test(code) ? code : 'unknown'
		});
		tearDown(a, true);
	}

	function complete(a: Attempt, text: string | undefined): void {
		if (!current(a)) return;
		if ((state.status !== 'finalizing' && state.status !== 'formatting') || (a.mode === 'deferred_formatted' && typeof text !== 'string')) return fail(a, 'invalid_result');
		const result = a.mode === 'deferred_formatted' ? (text as string) : a.mode === 'deferred_raw' ? a.segments.join(' ') : '';
		state.emptyResult = a.mode === 'live_raw' ? a.lastSequence === 0 : result.trim() === '';
		a.presentation.result(result);
		state.status = 'idle';
		console.info('[dictation] result applied', {
			dictation_id: a.authorization?.dictation_id,
			stop_to_insertion_ms: Math.round(now() - (a.stoppedAt ?? now()))
		});
		tearDown(a, false);
	}

	function dispatch(a: Attempt, message: DictationSocketMessage): void {
		if (!current(a) || message.dictation_id !== a.authorization?.dictation_id) return;
		switch (message.type) {
			case 'interim':
				a.presentation.interim(message.text);
				return;
			case 'segment': {
				if (message.sequence <= a.lastSequence) {
					if (message.sequence === 0) console.warn('[dictation] segment numbered 0 ignored', { dictation_id: message.dictation_id });
					return;
				}
				if (message.sequence !== a.lastSequence + 1 || a.textLength + message.text.length > MAX_CONFIRMED_CHARS) return fail(a, 'invalid_result');
				a.lastSequence = message.sequence;
				a.textLength += message.text.length;
				if (a.mode === 'deferred_raw') a.segments.push(message.text);
				a.presentation.final(String(message.sequence), message.text);
				return;
			}
			case 'finalizing':
				void stopAttempt(a);
				return;
			case 'formatting':
				if (a.mode !== 'deferred_formatted' || state.status !== 'finalizing') return fail(a, 'invalid_result');
				state.status = 'formatting';
				return;
			case 'completed':
				return complete(a, message.text);
			case 'error':
				return fail(a, message.code);
			case 'cancelled':
				return cancelAttempt();
			case 'ready':
				return;
		}
	}

	async function stopAttempt(a: Attempt): Promise<void> {
		if (!current(a) || state.status !== 'recording') return;
		state.status = 'finalizing';
		a.stoppedAt = now();
		if (ticker !== null) clearInterval(ticker);
		ticker = null;
		const waitMs = a.authorization?.result_timeout_seconds ? a.authorization.result_timeout_seconds * 1000 : DEFAULT_RESULT_TIMEOUT_MS;
		resultTimer = setTimeout(() => fail(a, 'result_timeout'), waitMs);
		try {
			// All audio still held is sent before the stop message.
			await a.capture?.stop();
			if (!current(a)) return;
			state.level = null;
			a.transport?.stop();
		} catch {
			fail(a, 'audio_drain_failed');
		}
	}

	function cancelAttempt(): void {
		const a = attempt;
		if (!a) return;
		state.status = 'idle';
		tearDown(a, true);
	}

	async function start(mode: DictationMode): Promise<void> {
		if (state.destroyed || attempt !== null || state.cleaning) return;
		const release = claimAudioCapture('dictation');
		if (!release) {
			state.status = 'error';
			state.errorCode = 'CaptureBusy';
			return;
		}
		let presentation: DictationPresentation;
		try {
			presentation = presentationFactory(mode);
		} catch {
			release();
			state.status = 'error';
			state.errorCode = 'editor_unavailable';
			return;
		}
		state.status = 'starting';
		state.errorCode = null;
		state.emptyResult = false;
		state.elapsedSeconds = 0;
		const a: Attempt = { generation: ++generation, mode, release, presentation, lastSequence: 0, segments: [], textLength: 0, recording: false };
		attempt = a;
		state.hasAttempt = true;
		activationTimer = setTimeout(() => fail(a, 'activation_timeout'), ACTIVATION_TIMEOUT_MS);
		try {
			const authorization = await deps.authorizeDictation(sessionUuid, mode);
			if (!current(a)) {
				deps.abandonDictation(sessionUuid, authorization.dictation_id).catch(() => console.warn('[dictation] abandon unavailable', { dictation_id: authorization.dictation_id }));
				return;
			}
			a.authorization = authorization;
			if (authorization.mode !== mode) return fail(a, 'invalid_result');
			state.maximumSeconds = Math.min(MAXIMUM_DURATION_SECONDS, authorization.max_duration_seconds);
			a.transport = deps.createDictationTransport(
				authorization,
				(message) => {
					try {
						dispatch(a, message);
					} catch {
						fail(a, 'editor_unavailable');
					}
				},
				(code) => fail(a, code)
			);
			await a.transport.open();
			if (!current(a)) return;
			a.capture = deps.createDictationCapture({
				onPcm: (samples) => {
					if (!current(a)) return;
					a.lastPcmAt = now();
					try {
						a.transport?.send(samples);
					} catch {
						fail(a, 'audio_transport_failed');
					}
				},
				onLevel: (level) => {
					if (current(a)) state.level = level;
				},
				onEnded: () => fail(a, 'capture_lost'),
				onMuted: () => fail(a, 'capture_lost')
			});
			const started = await a.capture.start();
			if (!current(a)) {
				void a.capture.cancel();
				return;
			}
			if (!started) return fail(a, a.capture.errorName ?? 'microphone_unavailable');
			if (activationTimer !== null) clearTimeout(activationTimer);
			activationTimer = null;
			a.startedAt = now();
			a.lastPcmAt = a.startedAt;
			a.recording = true;
			state.status = 'recording';
			ticker = setInterval(() => {
				if (!current(a) || state.status !== 'recording') return;
				if (isCaptureSignalLost(a.lastPcmAt ?? now(), now())) return fail(a, 'capture_lost');
				state.elapsedSeconds = Math.min(state.maximumSeconds, Math.floor((now() - (a.startedAt ?? now())) / 1000));
				if (state.elapsedSeconds >= state.maximumSeconds) void stopAttempt(a);
			}, TICK_MS);
		} catch (error) {
			fail(a, error instanceof Error ? error.message : 'activation_failed');
		}
	}

	return {
		get status() {
			return state.status;
		},
		get active() {
			return state.hasAttempt;
		},
		get canStart() {
			return !state.destroyed && !state.hasAttempt && !state.cleaning;
		},
		get errorCode() {
			return state.errorCode;
		},
		get emptyResult() {
			return state.emptyResult;
		},
		get elapsedSeconds() {
			return state.elapsedSeconds;
		},
		get maximumSeconds() {
			return state.maximumSeconds;
		},
		get level() {
			return state.level;
		},
		start,
		stop: () => (attempt ? stopAttempt(attempt) : Promise.resolve()),
		cancel: cancelAttempt,
		destroy() {
			cancelAttempt();
			state.destroyed = true;
		}
	};
}
