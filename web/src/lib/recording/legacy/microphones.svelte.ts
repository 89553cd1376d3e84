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
