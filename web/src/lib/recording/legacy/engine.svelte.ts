// The earlier path's recording engine: one recording as the service sees it (create, confirm,
// heartbeat, stop manifest or cancel) over local capture into the outbox. In the desktop window
// the native capture writes the native store and the native sync worker uploads; the page only
// steers them.
import { isDesktopShell, DESKTOP_APP_VERSION, getApiBaseUrl } from '$lib/env';
import { getSessionToken, registerNativeCredentialConsumer, type NativeCredentialRegistration } from '$lib/auth/session-token';
import { assertAuthSnapshotCurrent, isStaleAuthError } from '$lib/auth/snapshot';
import { createMicrophoneSelection, type MicrophoneSelection } from '$lib/recording/capture';
import { acquireRecordingPowerLock, releaseRecordingPowerLock } from '$lib/recording/power';
import { addReportBreadcrumb } from '$lib/reporting';
import { createHeartbeatRuntime, type HeartbeatStatus } from './heartbeat';
import { markStopManifestDeclared, markStopRequested } from './markers';
import {
	configureNativeRecordingSync,
	flushNativeRecordingSyncOnce,
	getNativeRecordingCaptureStatus,
	isNativeCaptureUnhealthy,
	nativeLostSeconds,
	startNativeRecordingCapture,
	startNativeRecordingSyncWorker,
	stopNativeRecordingCapture,
	stopNativeRecordingSyncWorker,
	type NativeCaptureOptions,
	type NativeCaptureStatus
} from './native';
import { legacyRecordingService, RecordingServiceError, TerminalSegmentRecoveryError, type LegacyRecording, type LegacyRecordingService } from './service';
import { discardLocalRecording, getRecordingAudioStorage, type RecordingAudioStorage } from './storage';
import { createBrowserPcmCapture, type BrowserPcmCapture } from './browser-capture.svelte';
import { RecordingStorageQuotaError, RecordingUploadSession, type UploadSessionOptions } from './upload-session';
import { registerTestHook } from '$lib/testing/test-hooks';

export const CAPTURE_STATUS_POLL_MS = 1000;

export type RecorderPhase = 'idle' | 'starting' | 'recording' | 'stopping' | 'canceling' | 'unhealthy';
export type FailureReason = 'network' | 'cancel' | 'storage' | 'interrupted' | 'connection_lost';
export type StartFailure = 'already_active' | 'start' | 'microphone' | 'power' | 'storage';
export type StopFailure = 'stop' | 'network' | 'storage';
export type CancelFailure = 'cancel' | 'network';
export type UpdateSource = 'start' | 'confirm' | 'heartbeat' | 'stop' | 'cancel' | 'setup_cancel' | 'interrupted';

export type RecorderResult<R extends string> = { ok: true; recording: LegacyRecording } | { ok: false; reason: R; recording?: LegacyRecording; error?: unknown };

export type RecordingV1Event =
	| { type: 'recording-updated'; source: UpdateSource; sessionUuid: string | null; recording: LegacyRecording }
	| { type: 'recording-interrupted'; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'heartbeat-lost'; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'recording-capture-lost'; reason: string; sessionUuid: string | null; recording: LegacyRecording | null }
	| { type: 'recording-capture-stop-failed'; reason: string; sessionUuid: string | null; recording: LegacyRecording | null; error: unknown }
	| { type: 'orphaned-capture-stopped'; sessionUuid: string | null; recording: null };

export const recordingV1Events = Object.freeze({
	updated: 'recording-updated',
	interrupted: 'recording-interrupted',
	heartbeatLost: 'heartbeat-lost',
	captureLost: 'recording-capture-lost',
	captureStopFailed: 'recording-capture-stop-failed',
	orphanedCaptureStopped: 'orphaned-capture-stopped'
} as const);

export interface LiveCapture {
	isRecording: boolean;
	duration: number;
	audioLevel: number;
	deviceLabel: string;
	deviceDisconnected: boolean;
	hasReceivedSignal: boolean;
	signalLost: boolean;
	runtimeStatus: HeartbeatStatus;
	wakeLockStatus: string;
	audioContextState: string;
	audioSuspensionCount: number;
	sampleDeficitMs: number;
	/** Desktop: seconds of audio the native capture lost (dropped callbacks, segments not stored). */
	lostSeconds: number;
}

export const IDLE_LIVE_CAPTURE: Readonly<LiveCapture> = Object.freeze({
	lostSeconds: 0,
	isRecording: false,
	duration: 0,
	audioLevel: 0,
	deviceLabel: '',
	deviceDisconnected: false,
	hasReceivedSignal: false,
	signalLost: false,
	runtimeStatus: 'idle',
	wakeLockStatus: 'idle',
	audioContextState: 'unavailable',
	audioSuspensionCount: 0,
	sampleDeficitMs: 0
});

/** The machine could not be kept awake for the recording. */
export class DesktopRecordingPowerError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'DesktopRecordingPowerError';
	}
}

/** The native upload path has no session to upload with. */
export class DesktopRecordingAuthError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'DesktopRecordingAuthError';
	}
}

// ---- Recording status tests ----

export const ACTIVE_RECORDING_STATUSES = Object.freeze(['starting', 'recording', 'stop_requested']);
export const STOPPING_RECORDING_STATUSES = Object.freeze(['stop_requested', 'stopping', 'recovery_pending', 'processing', 'partial_finalizing']);
export const PROCESSING_RECORDING_STATUSES = Object.freeze(['processing', 'done', 'done_partial']);

const hasStatus = (statuses: readonly string[]) => (status: string | null | undefined) => typeof status === 'string' && statuses.includes(status);
export const isActiveRecordingStatus = hasStatus(ACTIVE_RECORDING_STATUSES);
export const isStoppingRecordingStatus = hasStatus(STOPPING_RECORDING_STATUSES);
export const isProcessingRecordingStatus = hasStatus(PROCESSING_RECORDING_STATUSES);
export const hasActiveRecording = (list: readonly { status?: string | null }[]) => list.some((r) => isActiveRecordingStatus(r.status));
export const hasStoppingRecording = (list: readonly { status?: string | null }[]) => list.some((r) => isStoppingRecordingStatus(r.status));
export const hasProcessingRecording = (list: readonly { status?: string | null }[]) => list.some((r) => isProcessingRecordingStatus(r.status));
export const isRecordingLeaseEnding = (recording: { lease_state?: string | null } | null | undefined) => recording?.lease_state === 'expiring' || recording?.lease_state === 'expired';

// ---- Start-error classification ----

const MICROPHONE_ERROR_NAMES = ['notallowederror', 'securityerror', 'notfounderror', 'notreadableerror'];
// The native audio layer names itself in its texts; this build captures through PulseAudio.
const MICROPHONE_MESSAGE_PARTS = ['microphone', 'input device', 'input stream', 'audio input', 'pulseaudio', 'pulse'];

function errorParts(error: unknown): { name: string; message: string } {
	if (typeof error === 'string') return { name: '', message: error };
	if (error && typeof error === 'object') {
		const { name, message } = error as { name?: unknown; message?: unknown };
		return { name: typeof name === 'string' ? name : '', message: typeof message === 'string' ? message : '' };
	}
	return { name: '', message: '' };
}

export function errorText(error: unknown): string {
	return errorParts(error).message || String(error ?? '');
}

export function classifyNativeStartError(error: unknown): 'power' | 'start' | 'microphone' {
	if (error instanceof DesktopRecordingPowerError) return 'power';
	if (error instanceof DesktopRecordingAuthError) return 'start';
	const { name, message } = errorParts(error);
	if (MICROPHONE_ERROR_NAMES.includes(name.toLowerCase())) return 'microphone';
	const lower = message.toLowerCase();
	return MICROPHONE_MESSAGE_PARTS.some((part) => lower.includes(part)) ? 'microphone' : 'start';
}

const BROWSER_MICROPHONE_ERRORS = ['AbortError', 'NotAllowedError', 'NotFoundError', 'NotReadableError', 'NotSupportedError', 'SecurityError'];

/** Why a start in the page failed. */
export function classifyBrowserStartError(error: unknown): 'microphone' | 'power' | 'storage' | 'start' {
	if (typeof DOMException !== 'undefined' && error instanceof DOMException && BROWSER_MICROPHONE_ERRORS.includes(error.name)) return 'microphone';
	if (error instanceof DesktopRecordingPowerError) return 'power';
	if (error instanceof RecordingStorageQuotaError) return 'storage';
	return 'start';
}

// ---- Client instance id ----

function v4FromBytes(bytes: Uint8Array): string {
	bytes[6] = (bytes[6] & 0x0f) | 0x40;
	bytes[8] = (bytes[8] & 0x3f) | 0x80;
	const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
	return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function randomRecordingUuid(source: Pick<Crypto, 'getRandomValues'> & { randomUUID?: () => string } | undefined = globalThis.crypto): string {
	if (typeof source?.randomUUID === 'function') return source.randomUUID();
	if (typeof source?.getRandomValues !== 'function') throw new Error('crypto.getRandomValues is required to create recording ids.');
	return v4FromBytes(source.getRandomValues(new Uint8Array(16)));
}

// ---- Microphones ----

export interface LegacyMicrophones extends MicrophoneSelection {
	readonly lastUsedDeviceLabel: string;
	readonly lastFallbackLabel: string;
	noteCaptureStart(details: { deviceId: string | null; label: string; usedFallback: boolean }): void;
	noteCaptureError(error: unknown): void;
}

export function createLegacyMicrophones(selection: MicrophoneSelection = createMicrophoneSelection()): LegacyMicrophones {
	const notes = $state({ lastUsed: '', fallback: '', permission: null as string | null, errorName: null as string | null });
	return {
		get devices() {
			return selection.devices;
		},
		get selectedValue() {
			return selection.selectedValue;
		},
		set selectedValue(value: string) {
			notes.fallback = '';
			selection.selectedValue = value;
		},
		get captureDeviceId() {
			return selection.captureDeviceId;
		},
		get preferredDeviceLabel() {
			return selection.preferredDeviceLabel;
		},
		get preferredUnavailable() {
			return selection.preferredUnavailable;
		},
		get status() {
			return selection.status;
		},
		get permissionStatus() {
			return (notes.permission as MicrophoneSelection['permissionStatus'] | null) ?? selection.permissionStatus;
		},
		get errorName() {
			return notes.errorName ?? selection.errorName;
		},
		get lastUsedDeviceLabel() {
			return notes.lastUsed;
		},
		get lastFallbackLabel() {
			return notes.fallback;
		},
		refresh: () => selection.refresh(),
		requestPermissionAndRefresh: () => selection.requestPermissionAndRefresh(),
		prepareForSelection: () => selection.prepareForSelection(),
		watchDeviceChanges: () => selection.watchDeviceChanges(),
		noteCaptureStart({ label, usedFallback }) {
			notes.permission = 'granted';
			notes.errorName = null;
			notes.lastUsed = label;
			notes.fallback = usedFallback ? selection.preferredDeviceLabel : '';
		},
		noteCaptureError(error) {
			notes.errorName = errorParts(error).name || 'UnknownError';
		}
	};
}

// ---- The seams to the desktop ----

export interface NativeCaptureControl {
	start(options: NativeCaptureOptions): Promise<NativeCaptureStatus>;
	stop(): Promise<NativeCaptureStatus>;
	status(): Promise<NativeCaptureStatus>;
}

export interface PowerHold {
	acquire(holder: symbol): Promise<void>;
	release(holder: symbol): Promise<void>;
}

/** The native sync worker: handed the session token while a recording needs it. */
export interface NativeSyncControl {
	/** Configures the worker with the current session token and starts it; resolves when both are done. */
	connect(): Promise<void>;
	/** Stops handing it tokens and stops the worker. */
	disconnect(): Promise<void>;
	/** One immediate upload pass. */
	flush(): Promise<void>;
}

/** The API origin the native worker uploads to. */
export function nativeSyncBaseUrl(apiBaseUrl: string = getApiBaseUrl(), pageOrigin: string | undefined = globalThis.location?.origin): string {
	const trimmed = apiBaseUrl.trim().replace(/\/+$/, '');
	if (trimmed) return trimmed;
	if (!pageOrigin || pageOrigin === 'null') throw new Error('Native recording sync requires an absolute API URL.');
	return pageOrigin.replace(/\/+$/, '');
}

export function createNativeSyncControl(): NativeSyncControl {
	let registration: NativeCredentialRegistration | null = null;
	return {
		async connect() {
			if (!getSessionToken()) throw new DesktopRecordingAuthError('Native recording sync requires a session token.');
			registration?.dispose();
			registration = registerNativeCredentialConsumer(async (token, snapshot) => {
				assertAuthSnapshotCurrent(snapshot);
				await configureNativeRecordingSync({ api_base_url: nativeSyncBaseUrl(), session_token: token, desktop_version: DESKTOP_APP_VERSION });
				assertAuthSnapshotCurrent(snapshot);
				await startNativeRecordingSyncWorker();
				assertAuthSnapshotCurrent(snapshot);
			});
			await registration.ready;
		},
		async disconnect() {
			registration?.dispose();
			registration = null;
			await stopNativeRecordingSyncWorker();
		},
		async flush() {
			await flushNativeRecordingSyncOnce();
		}
	};
}

export interface SessionRecorderDeps {
	service: LegacyRecordingService;
	storage: RecordingAudioStorage;
	capture: NativeCaptureControl;
	power: PowerHold;
	sync: NativeSyncControl;
	microphones: LegacyMicrophones;
	/** True in the desktop window (native capture and sync); false in a browser, where the page captures and uploads. */
	desktop: boolean;
	/** The page's own capture (browser back end). */
	browserCapture?: BrowserPcmCapture;
	/** The page's upload session of one recording (browser back end). */
	createUploadSession?: (options: Pick<UploadSessionOptions, 'sessionUuid' | 'recordingUuid' | 'ownerClientId'>) => RecordingUploadSession;
	now?: () => number;
	randomUuid?: () => string;
}

function crumb(message: string, data: Record<string, unknown> = {}, level: 'info' | 'warning' | 'error' = 'info'): void {
	try {
		addReportBreadcrumb({ category: 'recording', level, message, data: Object.fromEntries(Object.entries(data).filter(([, v]) => v !== undefined)) });
	} catch {
		// Diagnostics never change what the engine does.
	}
}

function logFailure(what: string, error: unknown): void {
	if (!isStaleAuthError(error)) console.error(`[recording] ${what}:`, error);
}

export function createSessionRecorderV1(deps: SessionRecorderDeps) {
	const now = deps.now ?? Date.now;
	const newUuid = deps.randomUuid ?? (() => randomRecordingUuid());
	const { service, storage, capture, power, sync, microphones } = deps;
	const powerHolder = Symbol('earlier-path recording');
	const heartbeat = createHeartbeatRuntime(now);

	const state = $state({
		phase: 'idle' as RecorderPhase,
		sessionUuid: null as string | null,
		recording: null as LegacyRecording | null,
		lastFailureReason: null as FailureReason | null,
		captureStatus: null as NativeCaptureStatus | null,
		heartbeatStatus: 'idle' as HeartbeatStatus
	});

	let clientInstanceId: string | null = null;
	let idempotencyKey: string | null = null;
	let pollTimer: ReturnType<typeof setInterval> | null = null;
	let pendingAutoStop: Promise<void> | null = null;
	let mounts = 0;
	let stopWatching: (() => void) | null = null;
	let orphanCheck: Promise<void> | null = null;
	const listeners = new Set<(event: RecordingV1Event) => void>();

	const instanceId = () => (clientInstanceId ??= newUuid());
	const iso = () => new Date(now()).toISOString();

	function emit(event: RecordingV1Event): void {
		for (const listener of [...listeners]) {
			try {
				listener(event);
			} catch (error) {
				console.error('[recording] event listener failed:', error);
			}
		}
	}

	function updated(source: UpdateSource, recording: LegacyRecording): void {
		state.recording = recording;
		emit({ type: 'recording-updated', source, sessionUuid: state.sessionUuid, recording });
	}

	function syncHeartbeatStatus(): void {
		state.heartbeatStatus = heartbeat.status;
	}

	async function acquirePower(): Promise<void> {
		try {
			await power.acquire(powerHolder);
		} catch (error) {
			const detail = errorText(error);
			throw new DesktopRecordingPowerError(detail ? `The recording power lock failed: ${detail}` : 'The recording power lock failed.');
		}
	}

	async function releasePower(): Promise<void> {
		try {
			await power.release(powerHolder);
		} catch (error) {
			logFailure('power release failed', error);
		}
	}

	// ---- Capture status poll ----

	function stopPoll(): void {
		if (pollTimer !== null) clearInterval(pollTimer);
		pollTimer = null;
	}

	function startPoll(): void {
		stopPoll();
		pollTimer = setInterval(() => {
			capture
				.status()
				.then((status) => {
					if (pollTimer === null) return;
					state.captureStatus = status;
					if (state.phase === 'recording' && (!status.active || isNativeCaptureUnhealthy(status))) void captureLost('native_capture_error');
				})
				.catch((error) => logFailure('capture status poll failed', error));
		}, CAPTURE_STATUS_POLL_MS);
	}

	function captureLost(reason: string): Promise<void> {
		if (pendingAutoStop) return pendingAutoStop;
		if (state.phase !== 'recording') return Promise.resolve();
		crumb('recording_v1_capture_lost', { recordingUuid: state.recording?.uuid, reason }, 'warning');
		emit({ type: 'recording-capture-lost', reason, sessionUuid: state.sessionUuid, recording: state.recording });
		pendingAutoStop = stop()
			.then((result) => {
				if (!result.ok) emit({ type: 'recording-capture-stop-failed', reason, sessionUuid: state.sessionUuid, recording: state.recording, error: result.error });
			})
			.finally(() => {
				pendingAutoStop = null;
			});
		return pendingAutoStop;
	}

	/** Ends the capture and the runtimes; with discard, the local audio of the recording goes too. */
	async function cleanup(discard: boolean, recordingUuid: string | undefined): Promise<void> {
		heartbeat.stop();
		syncHeartbeatStatus();
		stopPoll();
		if (state.captureStatus?.active) {
			try {
				state.captureStatus = await capture.stop();
			} catch (error) {
				logFailure('capture stop failed', error);
			}
		}
		if (discard && recordingUuid) {
			try {
				await discardLocalRecording(storage, recordingUuid);
			} catch (error) {
				logFailure('local recording discard failed', error);
			}
			try {
				await sync.disconnect();
			} catch (error) {
				logFailure('native sync stop failed', error);
			}
		}
		await releasePower();
	}

	function onServiceStopRequest(): void {
		const recording = state.recording;
		if (recording) updated('interrupted', recording);
		// The phase changes at once so that no automatic stop starts while the capture winds down.
		state.phase = 'unhealthy';
		state.lastFailureReason = 'interrupted';
		void cleanup(false, recording?.uuid).then(() => {
			emit({ type: 'recording-interrupted', sessionUuid: state.sessionUuid, recording: state.recording });
		});
	}

	function onHeartbeatLost(): void {
		syncHeartbeatStatus();
		// The capture goes on: the audio is safe in the local store and the worker delivers it later.
		state.phase = state.captureStatus?.active ? 'recording' : 'unhealthy';
		state.lastFailureReason = 'connection_lost';
		crumb('recording_v1_heartbeat_lost', { recordingUuid: state.recording?.uuid, captureActive: state.captureStatus?.active ?? false }, 'warning');
		emit({ type: 'heartbeat-lost', sessionUuid: state.sessionUuid, recording: state.recording });
	}

	function toIdle(clearRecording: boolean): void {
		state.phase = 'idle';
		state.sessionUuid = null;
		if (clearRecording) state.recording = null;
	}

	// ---- Start ----

	// The service's recording for this start. Only an answer that says nothing was kept frees
	// the idempotency key; without an answer the service may have created the recording, and
	// the retry must find it.
	async function createRecording(sessionUuid: string, key: string, cid: string): Promise<RecorderResult<StartFailure>> {
		try {
			return { ok: true, recording: await service.create(sessionUuid, { idempotencyKey: key, clientInstanceId: cid }) };
		} catch (error) {
			const code = error instanceof RecordingServiceError ? error.code : undefined;
			if (error instanceof RecordingServiceError && code !== 'server_error') idempotencyKey = null;
			toIdle(true);
			return { ok: false, reason: code === 'conflict' ? 'already_active' : 'start', error };
		}
	}

	async function start({ sessionUuid }: { sessionUuid: string }): Promise<RecorderResult<StartFailure>> {
		if (state.phase !== 'idle') return { ok: false, reason: 'already_active', recording: state.recording ?? undefined };
		if (!deps.desktop) return startInPage(sessionUuid);
		if (orphanCheck) await orphanCheck;
		if (state.phase !== 'idle') return { ok: false, reason: 'already_active', recording: state.recording ?? undefined };
		idempotencyKey ??= newUuid();
		const key = idempotencyKey;
		const cid = instanceId();
		state.phase = 'starting';
		state.sessionUuid = sessionUuid;
		state.recording = null;
		state.lastFailureReason = null;

		let permitted = false;
		try {
			permitted = await microphones.requestPermissionAndRefresh();
		} catch (error) {
			logFailure('microphone permission failed', error);
		}
		if (!permitted) {
			toIdle(true);
			return { ok: false, reason: 'microphone' };
		}

		const made = await createRecording(sessionUuid, key, cid);
		if (!made.ok) return made;
		const created = made.recording;

		updated('start', created);
		try {
			await acquirePower();
			const deviceId = microphones.captureDeviceId;
			const status = await capture.start({ device_id: deviceId, storage: { session_uuid: sessionUuid, recording_uuid: created.uuid, owner_client_id: cid } });
			state.captureStatus = status;
			startPoll();
			microphones.noteCaptureStart({ deviceId: status.stream?.device_id ?? deviceId, label: status.stream?.device_name ?? '', usedFallback: false });
			const confirmed = await service.confirm(created.uuid, cid);
			updated('confirm', confirmed);
			await sync.connect();
			heartbeat.start(confirmed, cid, {
				beat: (uuid, id) => service.heartbeat(uuid, id),
				onRecording: (recording) => updated('heartbeat', recording),
				onLost: onHeartbeatLost,
				onStopRequested: onServiceStopRequest
			});
			syncHeartbeatStatus();
			state.phase = 'recording';
			idempotencyKey = null;
			crumb('recording_v1_started', { recordingUuid: confirmed.uuid });
			void microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
			return { ok: true, recording: confirmed };
		} catch (error) {
			const reason = classifyNativeStartError(error);
			crumb('recording_v1_start_failed', { recordingUuid: created.uuid, reason }, 'warning');
			if (reason === 'microphone') microphones.noteCaptureError(error);
			await cleanup(true, created.uuid);
			let cancelled: LegacyRecording | undefined;
			try {
				cancelled = await service.cancel(created.uuid, cid);
				updated('setup_cancel', cancelled);
				idempotencyKey = null;
			} catch (cancelError) {
				logFailure('setup cancel failed', cancelError);
			}
			toIdle(true);
			return { ok: false, reason, recording: cancelled, error };
		}
	}

	// ---- Browser back end: the page captures, stores and uploads ----

	const pageCapture = deps.browserCapture ?? (deps.desktop ? null : createBrowserPcmCapture());
	const newUploadSession =
		deps.createUploadSession ?? ((options: Pick<UploadSessionOptions, 'sessionUuid' | 'recordingUuid' | 'ownerClientId'>) => new RecordingUploadSession({ ...options, storage }));
	let uploadSession: RecordingUploadSession | null = null;

	function detachPageCapture(): void {
		pageCapture?.setChunkHandler(null);
		pageCapture?.setCaptureLostHandler(null);
	}

	async function stopPageCapture(): Promise<void> {
		detachPageCapture();
		try {
			await pageCapture?.stop();
		} catch (error) {
			logFailure('capture stop failed', error);
		}
	}

	async function startInPage(sessionUuid: string): Promise<RecorderResult<StartFailure>> {
		const capture = pageCapture;
		if (!capture) return { ok: false, reason: 'start', error: new Error('Recording in the page is not available.') };
		idempotencyKey ??= newUuid();
		const key = idempotencyKey;
		const cid = instanceId();
		state.phase = 'starting';
		state.sessionUuid = sessionUuid;
		state.recording = null;
		state.lastFailureReason = null;

		const made = await createRecording(sessionUuid, key, cid);
		if (!made.ok) return made;
		const created = made.recording;

		updated('start', created);
		const session = newUploadSession({ sessionUuid, recordingUuid: created.uuid, ownerClientId: cid });
		uploadSession = session;
		try {
			await session.prepare();
			capture.setChunkHandler((chunk) => session.appendChunk(chunk));
			capture.setCaptureLostHandler((reason) => void captureLost(reason));
			const started = await capture.start(microphones.captureDeviceId);
			microphones.noteCaptureStart({ deviceId: started.actualDeviceId || null, label: started.actualDeviceLabel, usedFallback: started.usedFallback });
			const confirmed = await service.confirm(created.uuid, cid);
			updated('confirm', confirmed);
			session.startUploading();
			heartbeat.start(confirmed, cid, {
				beat: (uuid, id) => service.heartbeat(uuid, id),
				onRecording: (recording) => updated('heartbeat', recording),
				onLost: () => void pageInterrupted('connection_lost'),
				onStopRequested: () => void pageInterrupted('interrupted')
			});
			syncHeartbeatStatus();
			state.phase = 'recording';
			idempotencyKey = null;
			crumb('recording_v1_started', { recordingUuid: confirmed.uuid });
			void microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
			return { ok: true, recording: confirmed };
		} catch (error) {
			const reason = classifyBrowserStartError(error);
			crumb('recording_v1_start_failed', { recordingUuid: created.uuid, reason }, 'warning');
			if (reason === 'microphone') microphones.noteCaptureError(error);
			heartbeat.stop();
			syncHeartbeatStatus();
			await stopPageCapture();
			await session.abort();
			uploadSession = null;
			let cancelled: LegacyRecording | undefined;
			try {
				cancelled = await service.cancel(created.uuid, cid);
				updated('setup_cancel', cancelled);
				idempotencyKey = null;
			} catch (cancelError) {
				logFailure('setup cancel failed', cancelError);
			}
			toIdle(true);
			return { ok: false, reason, recording: cancelled, error };
		}
	}

	/** The service asked to stop, or the heartbeat was lost: capture ends, the audio stays local. */
	async function pageInterrupted(reason: 'interrupted' | 'connection_lost'): Promise<void> {
		if (state.phase !== 'recording') return;
		const recording = state.recording;
		if (reason === 'interrupted' && recording) updated('interrupted', recording);
		state.phase = 'unhealthy';
		state.lastFailureReason = reason;
		heartbeat.stop();
		syncHeartbeatStatus();
		await stopPageCapture();
		// The buffered tail becomes a segment too; the session is kept so a later stop declares the right count.
		await uploadSession?.flushAndRelease();
		crumb(reason === 'interrupted' ? 'recording_v1_interrupted' : 'recording_v1_heartbeat_lost', { recordingUuid: recording?.uuid }, 'warning');
		emit({ type: reason === 'interrupted' ? 'recording-interrupted' : 'heartbeat-lost', sessionUuid: state.sessionUuid, recording: state.recording });
	}

	async function stopInPage(): Promise<RecorderResult<StopFailure>> {
		const recording = state.recording;
		if (!recording || !state.sessionUuid || state.phase === 'idle') return { ok: false, reason: 'stop', recording: recording ?? undefined };
		const uuid = recording.uuid;
		const cid = instanceId();
		const sessionUuid = state.sessionUuid;
		state.phase = 'stopping';
		state.lastFailureReason = null;
		heartbeat.stop();
		syncHeartbeatStatus();
		await stopPageCapture();
		const stoppedAt = iso();
		const session = uploadSession;
		try {
			const marker = markStopRequested(storage, { sessionUuid, recordingUuid: uuid, ownerClientId: cid }, stoppedAt, stoppedAt);
			service
				.stopRequest(uuid, cid)
				.then((answer) => {
					if (answer && typeof answer === 'object' && state.phase === 'stopping' && state.recording?.uuid === uuid) updated('stop', answer);
				})
				.catch((error) => logFailure('stop request failed', error));
			await marker;
			const { segmentCount, captureClosedAt } = session ? await session.stopAndFinalize() : { segmentCount: 0, captureClosedAt: stoppedAt };
			const declared = await service.stop(uuid, { client_instance_id: cid, segment_count: segmentCount, capture_closed_at: captureClosedAt });
			if (session) await session.markStopManifestDeclared();
			else await markStopManifestDeclared(storage, { sessionUuid, recordingUuid: uuid, ownerClientId: cid }, iso());
			updated('stop', declared);
			session?.release();
			if (uploadSession === session) uploadSession = null;
			idempotencyKey = null;
			crumb('recording_v1_stopped', { recordingUuid: uuid, segmentCount });
			toIdle(false);
			return { ok: true, recording: declared };
		} catch (error) {
			state.phase = pageCapture?.isRecording ? 'recording' : 'unhealthy';
			state.lastFailureReason = 'network';
			crumb('recording_v1_stop_failed', { recordingUuid: uuid, reason: 'network' }, 'error');
			return { ok: false, reason: 'network', recording: state.recording ?? undefined, error };
		}
	}

	async function cancelInPage(): Promise<RecorderResult<CancelFailure>> {
		const recording = state.recording;
		if (!recording || state.phase === 'idle') return { ok: false, reason: 'cancel', recording: recording ?? undefined };
		state.phase = 'canceling';
		state.lastFailureReason = null;
		try {
			const cancelled = await service.cancel(recording.uuid, instanceId());
			updated('cancel', cancelled);
			idempotencyKey = null;
			heartbeat.stop();
			syncHeartbeatStatus();
			await stopPageCapture();
			await uploadSession?.abort();
			uploadSession = null;
			toIdle(false);
			return { ok: true, recording: cancelled };
		} catch (error) {
			const answered = error instanceof RecordingServiceError || error instanceof TerminalSegmentRecoveryError;
			const reason: CancelFailure = answered ? 'cancel' : 'network';
			state.phase = pageCapture?.isRecording ? 'recording' : 'unhealthy';
			state.lastFailureReason = reason;
			return { ok: false, reason, recording, error };
		}
	}

	function pageLiveCapture(): LiveCapture {
		const capture = pageCapture;
		const beat = state.heartbeatStatus;
		if (!capture) return { ...IDLE_LIVE_CAPTURE, runtimeStatus: beat };
		const runtimeStatus: HeartbeatStatus = beat === 'unhealthy' ? 'unhealthy' : capture.isRecording ? 'live' : beat;
		return {
			isRecording: capture.isRecording,
			duration: capture.duration,
			audioLevel: capture.audioLevel,
			deviceLabel: capture.deviceLabel,
			deviceDisconnected: capture.deviceDisconnected,
			hasReceivedSignal: capture.hasReceivedSignal,
			signalLost: capture.signalLost,
			runtimeStatus,
			wakeLockStatus: capture.wakeLockStatus,
			audioContextState: capture.audioContextState,
			audioSuspensionCount: capture.audioSuspensionCount,
			sampleDeficitMs: capture.sampleDeficitMs,
			lostSeconds: 0
		};
	}

	// ---- Stop ----

	let stopInFlight: Promise<RecorderResult<StopFailure>> | null = null;
	let cancelInFlight: Promise<RecorderResult<CancelFailure>> | null = null;

	/** A stop asked for while one runs (the user's and an automatic one) joins it. */
	function stop(): Promise<RecorderResult<StopFailure>> {
		stopInFlight ??= runStop().finally(() => {
			stopInFlight = null;
		});
		return stopInFlight;
	}

	function cancel(): Promise<RecorderResult<CancelFailure>> {
		cancelInFlight ??= runCancel().finally(() => {
			cancelInFlight = null;
		});
		return cancelInFlight;
	}

	async function runStop(): Promise<RecorderResult<StopFailure>> {
		if (!deps.desktop) return stopInPage();
		const recording = state.recording;
		if (!recording || !state.sessionUuid || state.phase === 'idle') return { ok: false, reason: 'stop', recording: recording ?? undefined };
		const uuid = recording.uuid;
		const cid = instanceId();
		state.phase = 'stopping';
		state.lastFailureReason = null;
		heartbeat.stop();
		syncHeartbeatStatus();
		stopPoll();

		service
			.stopRequest(uuid, cid)
			.then((answer) => {
				if (answer && typeof answer === 'object' && state.phase === 'stopping' && state.recording?.uuid === uuid) updated('stop', answer);
			})
			.catch((error) => logFailure('stop request failed', error));

		try {
			const before = state.captureStatus;
			const after = await capture.stop();
			// An idle answer carries no counters; the last ones seen still describe this capture.
			state.captureStatus = after.stats ? after : { ...after, stats: before?.stats ?? null };
			const stats = state.captureStatus.stats;
			const local = await storage.getRecording(uuid);
			const capture_closed_at = local?.captureClosedAt ?? iso();
			// Without a local count, the emitted count covers every index the capture produced,
			// including one whose write failed.
			const segment_count = local?.expectedSegmentCount ?? stats?.emitted_segments ?? stats?.stored_segments ?? 0;
			const declared = await service.stop(uuid, { client_instance_id: cid, segment_count, capture_closed_at });
			await markStopManifestDeclared(storage, { sessionUuid: state.sessionUuid ?? '', recordingUuid: uuid, ownerClientId: cid }, iso());
			try {
				await sync.flush();
			} catch (error) {
				logFailure('native sync pass failed', error);
			}
			if ((await storage.getSegments(uuid)).length === 0) {
				await storage.deleteRecording(uuid);
				try {
					await sync.disconnect();
				} catch (error) {
					logFailure('native sync stop failed', error);
				}
			}
			updated('stop', declared);
			idempotencyKey = null;
			crumb('recording_v1_stopped', { recordingUuid: uuid, segmentCount: segment_count });
			await releasePower();
			toIdle(false);
			return { ok: true, recording: declared };
		} catch (error) {
			const reason: StopFailure = errorText(error).toLowerCase().includes('storage') ? 'storage' : 'network';
			state.phase = 'unhealthy';
			state.lastFailureReason = reason;
			crumb('recording_v1_stop_failed', { recordingUuid: uuid, reason }, 'error');
			await releasePower();
			return { ok: false, reason, recording: state.recording ?? undefined, error };
		}
	}

	// ---- Cancel ----

	async function runCancel(): Promise<RecorderResult<CancelFailure>> {
		if (!deps.desktop) return cancelInPage();
		const recording = state.recording;
		if (!recording || state.phase === 'idle') return { ok: false, reason: 'cancel', recording: recording ?? undefined };
		state.phase = 'canceling';
		state.lastFailureReason = null;
		try {
			const cancelled = await service.cancel(recording.uuid, instanceId());
			updated('cancel', cancelled);
			idempotencyKey = null;
			await cleanup(true, recording.uuid);
			toIdle(false);
			return { ok: true, recording: cancelled };
		} catch (error) {
			const answered = error instanceof RecordingServiceError || error instanceof TerminalSegmentRecoveryError;
			const reason: CancelFailure = answered ? 'cancel' : 'network';
			state.phase = state.captureStatus?.active ? 'recording' : 'unhealthy';
			state.lastFailureReason = reason;
			return { ok: false, reason, recording, error };
		}
	}

	// ---- A capture left running by an earlier page ----

	/**
	 * After a reload the new page starts idle while the native capture of the old one may still
	 * record. Stopping it closes the old recording locally ("pending stop", audio kept) so the
	 * sync worker and recovery deliver it, and gives back the machine's power hold.
	 */
	async function stopOrphanedCapture(): Promise<void> {
		let status: NativeCaptureStatus | null;
		try {
			status = await capture.status();
		} catch (error) {
			logFailure('capture status check failed', error);
			return;
		}
		// An answer without a status (a host that does not know the command) means no capture.
		if (!status?.active || state.phase !== 'idle' || state.recording) return;
		console.warn('[recording] stopping a native capture left by an earlier page');
		crumb('recording_v1_orphaned_capture_stopped', { storedSegments: status.stats?.stored_segments }, 'warning');
		try {
			await capture.stop();
		} catch (error) {
			logFailure('orphaned capture stop failed', error);
			return;
		}
		// The user pressed nothing: say what happened to the capture they left running.
		emit({ type: 'orphaned-capture-stopped', sessionUuid: null, recording: null });
		// A share taken and given back releases the native assertion unless the other path holds it.
		try {
			await power.acquire(powerHolder);
		} catch (error) {
			logFailure('power hold failed', error);
		}
		await releasePower();
	}

	function liveCapture(): LiveCapture {
		if (!deps.desktop) return pageLiveCapture();
		const status = state.captureStatus;
		const nativeUnhealthy = isNativeCaptureUnhealthy(status);
		const captureRuntime: HeartbeatStatus = status?.active ? (nativeUnhealthy ? 'unhealthy' : 'live') : 'idle';
		const beat = state.heartbeatStatus;
		const runtimeStatus: HeartbeatStatus = captureRuntime === 'unhealthy' || beat === 'unhealthy' ? 'unhealthy' : captureRuntime === 'live' || beat === 'live' ? 'live' : 'idle';
		if (!status?.active) return { ...IDLE_LIVE_CAPTURE, runtimeStatus };
		const stats = status.stats;
		return {
			...IDLE_LIVE_CAPTURE,
			isRecording: true,
			duration: Math.floor((stats?.canonical_frames ?? 0) / 16000),
			deviceLabel: status.stream?.device_name ?? '',
			hasReceivedSignal: (stats?.callback_count ?? 0) > 0 || (stats?.canonical_frames ?? 0) > 0,
			lostSeconds: nativeLostSeconds(stats),
			runtimeStatus
		};
	}

	return {
		get phase() {
			return state.phase;
		},
		get sessionUuid() {
			return state.sessionUuid;
		},
		get recording() {
			return state.recording;
		},
		get clientInstanceId() {
			return instanceId();
		},
		get lastFailureReason() {
			return state.lastFailureReason;
		},
		get microphones() {
			return microphones;
		},
		get liveCapture() {
			return liveCapture();
		},
		get actionPending() {
			return state.phase === 'starting' || state.phase === 'stopping' || state.phase === 'canceling';
		},
		get hasActiveCapture() {
			return state.phase === 'starting' || state.phase === 'recording' || state.phase === 'stopping' || state.phase === 'canceling';
		},
		get canStop() {
			return state.phase === 'recording' && liveCapture().isRecording;
		},
		get canCancel() {
			return state.recording !== null && !['idle', 'starting', 'stopping', 'canceling'].includes(state.phase);
		},
		mount(): () => void {
			mounts += 1;
			if (mounts === 1) {
				void microphones.refresh().catch((error) => logFailure('microphone refresh failed', error));
				stopWatching = microphones.watchDeviceChanges();
				if (deps.desktop && !orphanCheck) orphanCheck = stopOrphanedCapture();
			}
			let done = false;
			return () => {
				if (done) return;
				done = true;
				mounts -= 1;
				if (mounts === 0) {
					stopWatching?.();
					stopWatching = null;
				}
			};
		},
		/** Resolves once the check for a capture left by an earlier page has finished. */
		settled(): Promise<void> {
			return orphanCheck ?? Promise.resolve();
		},
		subscribe(listener: (event: RecordingV1Event) => void): () => void {
			listeners.add(listener);
			return () => void listeners.delete(listener);
		},
		start,
		stop,
		cancel
	};
}

export type SessionRecorderV1 = ReturnType<typeof createSessionRecorderV1>;

let engine: SessionRecorderV1 | null = null;

/** The page's one engine of the earlier recording path, created on first use. */
export function getSessionRecorderV1(): SessionRecorderV1 {
	engine ??= createSessionRecorderV1({
		service: legacyRecordingService,
		storage: getRecordingAudioStorage(),
		capture: { start: startNativeRecordingCapture, stop: stopNativeRecordingCapture, status: getNativeRecordingCaptureStatus },
		power: { acquire: acquireRecordingPowerLock, release: releaseRecordingPowerLock },
		sync: createNativeSyncControl(),
		microphones: createLegacyMicrophones(),
		desktop: isDesktopShell()
	});
	// Browser journeys read the engine's state through the page's test hooks when a test set them.
	registerTestHook('sessionRecorderV1', engine);
	return engine;
}

// What the guards use when the page or the window goes.
export { beaconActionForPhase, sendRecordingUnloadBeacon, shutdownActionForPhase } from './unload';
export { raceWithTimeout } from '$lib/desktop/close-guard';
