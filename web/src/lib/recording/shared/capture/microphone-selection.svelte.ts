// The microphone list, the permission and the remembered preferred microphone, over one of
// two sources: the native side in the desktop shell, the page's media devices in a browser.
import { isDesktopShell } from '$lib/env';
import { errorNameOf } from './display';
import { getNativeMicrophonePermissionStatus, listNativeAudioInputDevices, requestNativeMicrophonePermission } from './native-audio';

export const DEFAULT_MICROPHONE_VALUE = '__nuvra_default_microphone__';
export const BROWSER_MICROPHONE_KEY = 'nuvra:recordings:preferred-microphone:v1';
export const NATIVE_MICROPHONE_KEY = 'nuvra:recordings:preferred-tauri-microphone:v1';

export const CAPTURE_START_REFUSALS = Object.freeze({ preferredMicrophoneUnavailable: 'PreferredMicrophoneUnavailable' as const });

export interface MicrophoneDevice {
	deviceId: string;
	groupId: string;
	label: string;
}

export interface PreferredMicrophone extends MicrophoneDevice {
	savedAt: string;
}

export type SelectionStatus = 'idle' | 'loading' | 'ready' | 'unsupported' | 'error' | 'permission_denied';
export type PermissionStatus = 'unknown' | 'granted' | 'denied' | 'unsupported';

export type EnumerateResult =
	| { kind: 'ok'; devices: MicrophoneDevice[]; permission?: PermissionStatus }
	| { kind: 'unsupported' }
	| { kind: 'error'; errorName: string };

export type PermissionResult = { kind: 'granted' } | { kind: 'denied' | 'error' | 'unsupported'; errorName: string };

export interface MicrophoneSource {
	storageKey: string;
	labelsRequirePermission: boolean;
	enumerate(): Promise<EnumerateResult>;
	requestPermission(): Promise<PermissionResult>;
	subscribeDeviceChanges(onChange: () => void): () => void;
	/** The system default input's name as the device list gives it now (the native list only). */
	defaultDeviceLabel?(): Promise<string | null>;
}

export function mapNativePermission(status: string): PermissionStatus {
	if (status === 'granted') return 'granted';
	if (status === 'denied' || status === 'restricted') return 'denied';
	if (status === 'unsupported') return 'unsupported';
	return 'unknown';
}

export function createNativeMicrophoneSource(): MicrophoneSource {
	return {
		storageKey: NATIVE_MICROPHONE_KEY,
		labelsRequirePermission: false,
		async enumerate() {
			try {
				const permission = await getNativeMicrophonePermissionStatus();
				const list = await listNativeAudioInputDevices();
				if (!list.supported || !permission.supported) return { kind: 'unsupported' };
				return {
					kind: 'ok',
					devices: list.devices.map((d) => ({ deviceId: d.id, groupId: '', label: (d.name ?? '').trim() })),
					permission: mapNativePermission(permission.status)
				};
			} catch (error) {
				return { kind: 'error', errorName: errorNameOf(error) };
			}
		},
		async defaultDeviceLabel() {
			const list = await listNativeAudioInputDevices();
			return list.devices.find((d) => d.is_default)?.name?.trim() || null;
		},
		async requestPermission() {
			try {
				const answer = await requestNativeMicrophonePermission();
				if (!answer.supported) return { kind: 'unsupported', errorName: 'NotSupportedError' };
				if (answer.granted) return { kind: 'granted' };
				const errorName = answer.status === 'restricted' ? 'MicrophoneRestricted' : 'NotAllowedError';
				return { kind: mapNativePermission(answer.status) === 'denied' ? 'denied' : 'error', errorName };
			} catch (error) {
				return { kind: 'error', errorName: errorNameOf(error) };
			}
		},
		subscribeDeviceChanges() {
			return () => {};
		}
	};
}

const PSEUDO_DEVICE_IDS = new Set(['default', 'communications']);

export function createBrowserMicrophoneSource(media: MediaDevices | undefined = globalThis.navigator?.mediaDevices): MicrophoneSource {
	return {
		storageKey: BROWSER_MICROPHONE_KEY,
		labelsRequirePermission: true,
		async enumerate() {
			if (!media?.enumerateDevices) return { kind: 'unsupported' };
			try {
				const seen = new Set<string>();
				const devices: MicrophoneDevice[] = [];
				for (const d of await media.enumerateDevices()) {
					if (d.kind !== 'audioinput' || !d.deviceId || PSEUDO_DEVICE_IDS.has(d.deviceId) || seen.has(d.deviceId)) continue;
					seen.add(d.deviceId);
					devices.push({ deviceId: d.deviceId, groupId: d.groupId ?? '', label: (d.label ?? '').trim() });
				}
				return devices.some((d) => d.label !== '') ? { kind: 'ok', devices, permission: 'granted' } : { kind: 'ok', devices };
			} catch (error) {
				return { kind: 'error', errorName: errorNameOf(error) };
			}
		},
		async requestPermission() {
			if (!media?.getUserMedia) return { kind: 'unsupported', errorName: 'NotSupportedError' };
			try {
				const stream = await media.getUserMedia({ audio: true });
				for (const track of stream.getTracks()) track.stop();
				return { kind: 'granted' };
			} catch (error) {
				const errorName = errorNameOf(error);
				return { kind: errorName === 'NotAllowedError' || errorName === 'SecurityError' ? 'denied' : 'error', errorName };
			}
		},
		subscribeDeviceChanges(onChange) {
			if (!media?.addEventListener) return () => {};
			media.addEventListener('devicechange', onChange);
			return () => media.removeEventListener('devicechange', onChange);
		}
	};
}

function storage(): Storage | null {
	try {
		return globalThis.localStorage ?? null;
	} catch {
		return null;
	}
}

export function readPreferredMicrophone(key: string): PreferredMicrophone | null {
	try {
		const text = storage()?.getItem(key);
		if (!text) return null;
		const value = JSON.parse(text) as Partial<Record<keyof PreferredMicrophone, unknown>> | null;
		if (!value || typeof value !== 'object' || typeof value.deviceId !== 'string' || value.deviceId.trim() === '') return null;
		const text_ = (v: unknown) => (typeof v === 'string' ? v : '');
		return { deviceId: value.deviceId, groupId: text_(value.groupId), label: text_(value.label).trim(), savedAt: text_(value.savedAt) };
	} catch {
		return null;
	}
}

function writePreferredMicrophone(key: string, value: PreferredMicrophone | null): void {
	try {
		const store = storage();
		if (!store) return;
		if (value === null) store.removeItem(key);
		else store.setItem(key, JSON.stringify(value));
	} catch {
		// Storage refused: the choice lasts for this page only.
	}
}

export function matchPreferredMicrophone(
	preferred: PreferredMicrophone | null,
	devices: readonly MicrophoneDevice[]
): MicrophoneDevice | null {
	if (!preferred) return null;
	const byId = devices.find((d) => d.deviceId === preferred.deviceId);
	if (byId) return byId;
	const label = preferred.label.trim();
	return label ? (devices.find((d) => d.label.trim() === label) ?? null) : null;
}

export interface MicrophoneSelection {
	readonly devices: readonly MicrophoneDevice[];
	selectedValue: string;
	readonly captureDeviceId: string | null;
	readonly preferredDeviceLabel: string;
	readonly preferredUnavailable: boolean;
	readonly status: SelectionStatus;
	readonly permissionStatus: PermissionStatus;
	readonly errorName: string | null;
	refresh(): Promise<boolean>;
	requestPermissionAndRefresh(): Promise<boolean>;
	prepareForSelection(): Promise<boolean>;
	watchDeviceChanges(): () => void;
	/**
	 * The name of the device a capture on the system default opened, taken once the capture
	 * has opened it; null otherwise. It stays for that capture, whatever the default becomes.
	 */
	readonly openedDefaultLabel?: string | null;
	noteCaptureOpened?(): Promise<void>;
	noteCaptureEnded?(): void;
}

/** The fields are the page's reactive view; only the selection writes them. */
export class MicrophoneSelectionController implements MicrophoneSelection {
	devices = $state<MicrophoneDevice[]>([]);
	status = $state<SelectionStatus>('idle');
	permissionStatus = $state<PermissionStatus>('unknown');
	errorName = $state<string | null>(null);
	openedDefaultLabel = $state<string | null>(null);
	#capture = 0;
	#preferred = $state<PreferredMicrophone | null>(null);
	readonly #source: MicrophoneSource;

	constructor(source: MicrophoneSource) {
		this.#source = source;
		this.#preferred = readPreferredMicrophone(source.storageKey);
	}

	#matched(): MicrophoneDevice | null {
		return matchPreferredMicrophone(this.#preferred, this.devices);
	}

	#reconcile(): void {
		const found = this.#matched();
		const preferred = this.#preferred;
		if (!preferred || !found || found.deviceId === preferred.deviceId) return;
		this.#preferred = { ...preferred, deviceId: found.deviceId, label: found.label };
		writePreferredMicrophone(this.#source.storageKey, this.#preferred);
	}

	get selectedValue(): string {
		return this.#preferred?.deviceId ?? DEFAULT_MICROPHONE_VALUE;
	}

	set selectedValue(value: string) {
		if (value === DEFAULT_MICROPHONE_VALUE) {
			this.#preferred = null;
			writePreferredMicrophone(this.#source.storageKey, null);
			return;
		}
		const device = this.devices.find((d) => d.deviceId === value);
		if (!device) return;
		this.#preferred = { deviceId: device.deviceId, groupId: device.groupId, label: device.label, savedAt: new Date().toISOString() };
		writePreferredMicrophone(this.#source.storageKey, this.#preferred);
	}

	get captureDeviceId(): string | null {
		if (!this.#preferred) return null;
		if (this.devices.length === 0) return this.#preferred.deviceId;
		return this.#matched()?.deviceId ?? null;
	}

	get preferredDeviceLabel(): string {
		return this.#preferred?.label ?? '';
	}

	get preferredUnavailable(): boolean {
		return this.#preferred !== null && this.devices.length > 0 && this.#matched() === null;
	}

	async refresh(): Promise<boolean> {
		this.status = 'loading';
		this.errorName = null;
		const result = await this.#source.enumerate();
		if (result.kind === 'unsupported') {
			this.status = 'unsupported';
			this.permissionStatus = 'unsupported';
			return false;
		}
		if (result.kind === 'error') {
			this.status = 'error';
			this.errorName = result.errorName;
			return false;
		}
		this.devices = result.devices;
		if (result.permission) this.permissionStatus = result.permission;
		this.#reconcile();
		this.status = 'ready';
		return true;
	}

	async requestPermissionAndRefresh(): Promise<boolean> {
		this.status = 'loading';
		const answer = await this.#source.requestPermission();
		if (answer.kind === 'granted') {
			this.permissionStatus = 'granted';
			return this.refresh();
		}
		this.errorName = answer.errorName;
		if (answer.kind === 'unsupported') {
			this.permissionStatus = 'unsupported';
			this.status = 'unsupported';
		} else if (answer.kind === 'denied') {
			this.permissionStatus = 'denied';
			this.status = 'permission_denied';
		} else {
			this.status = 'error';
		}
		return false;
	}

	prepareForSelection(): Promise<boolean> {
		return this.#source.labelsRequirePermission && this.permissionStatus !== 'granted'
			? this.requestPermissionAndRefresh()
			: this.refresh();
	}

	watchDeviceChanges(): () => void {
		return this.#source.subscribeDeviceChanges(() => void this.refresh());
	}

	async noteCaptureOpened(): Promise<void> {
		const capture = ++this.#capture;
		this.openedDefaultLabel = null;
		if (this.#preferred || !this.#source.defaultDeviceLabel) return;
		let label: string | null = null;
		try {
			label = await this.#source.defaultDeviceLabel();
		} catch (error) {
			console.warn('The recording microphone could not be named:', error);
		}
		if (capture === this.#capture) this.openedDefaultLabel = label;
	}

	noteCaptureEnded(): void {
		this.#capture += 1;
		this.openedDefaultLabel = null;
	}
}

export function createMicrophoneSelection(
	source: MicrophoneSource = isDesktopShell() ? createNativeMicrophoneSource() : createBrowserMicrophoneSource()
): MicrophoneSelection {
	return new MicrophoneSelectionController(source);
}
