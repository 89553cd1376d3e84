// The capture layer's microphone selection with what the legacy recorder notes of each start:
// the device it really used, the remembered one it fell back from, a capture error's name.
import { createMicrophoneSelection, type MicrophoneSelection } from '$lib/recording/shared/capture';
import { errorParts } from './errors';

export interface LegacyMicrophones extends MicrophoneSelection {
	readonly lastUsedDeviceLabel: string;
	readonly lastFallbackLabel: string;
	noteCaptureStart(details: { deviceId: string | null; label: string; usedFallback: boolean }): void;
	noteCaptureError(error: unknown): void;
}

/** The selection's own state shows through, except where a capture start or error has said more. */
class LegacyMicrophoneNotes implements LegacyMicrophones {
	lastUsedDeviceLabel = $state('');
	lastFallbackLabel = $state('');
	#permission = $state<MicrophoneSelection['permissionStatus'] | null>(null);
	#errorName = $state<string | null>(null);
	readonly #selection: MicrophoneSelection;

	constructor(selection: MicrophoneSelection) {
		this.#selection = selection;
	}

	get devices() {
		return this.#selection.devices;
	}
	get selectedValue() {
		return this.#selection.selectedValue;
	}
	set selectedValue(value: string) {
		this.lastFallbackLabel = '';
		this.#selection.selectedValue = value;
	}
	get captureDeviceId() {
		return this.#selection.captureDeviceId;
	}
	get preferredDeviceLabel() {
		return this.#selection.preferredDeviceLabel;
	}
	get preferredUnavailable() {
		return this.#selection.preferredUnavailable;
	}
	get status() {
		return this.#selection.status;
	}
	get permissionStatus() {
		return this.#permission ?? this.#selection.permissionStatus;
	}
	get errorName() {
		return this.#errorName ?? this.#selection.errorName;
	}

	refresh() {
		return this.#selection.refresh();
	}
	requestPermissionAndRefresh() {
		return this.#selection.requestPermissionAndRefresh();
	}
	prepareForSelection() {
		return this.#selection.prepareForSelection();
	}
	watchDeviceChanges() {
		return this.#selection.watchDeviceChanges();
	}

	noteCaptureStart({ label, usedFallback }: { deviceId: string | null; label: string; usedFallback: boolean }): void {
		this.#permission = 'granted';
		this.#errorName = null;
		this.lastUsedDeviceLabel = label;
		this.lastFallbackLabel = usedFallback ? this.#selection.preferredDeviceLabel : '';
	}

	noteCaptureError(error: unknown): void {
		this.#errorName = errorParts(error).name || 'UnknownError';
	}
}

export function createLegacyMicrophones(selection: MicrophoneSelection = createMicrophoneSelection()): LegacyMicrophones {
	return new LegacyMicrophoneNotes(selection);
}
