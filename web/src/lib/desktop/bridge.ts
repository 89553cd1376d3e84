// The front end's one way to the host's window, dialog, process, opener and accessibility plugins and the
// install-location command. Wrappers never catch: callers test isDesktopHost first.
import { invoke, listen, MAIN_WINDOW, WINDOW_EVENTS, type InstallLocationStatus, type UnlistenFn } from './host';
import { classifyNativeError } from './native-errors';

export type { InstallLocationStatus };

export const KNOWN_INSTALL_REASON_CODES = [
	'macos_dmg_volume',
	'macos_app_translocation',
	'macos_downloads',
	'macos_desktop',
	'macos_trash',
	'windows_downloads',
	'windows_desktop',
	'windows_temp',
	'windows_recycle_bin',
	'linux_trash',
	'linux_read_only_mount',
	'linux_noexec_mount',
	'linux_folder_not_writable'
] as const;

export type InstallLocationCategory = 'debug_build' | 'supported' | (typeof KNOWN_INSTALL_REASON_CODES)[number] | 'unsupported_other';

export interface AskDialogOptions {
	title?: string;
	kind?: 'info' | 'warning';
	okLabel?: string;
	cancelLabel?: string;
}

/** Passed to close handlers; preventDefault keeps the window open. */
export class CloseRequestedEvent {
	#prevented = false;
	preventDefault(): void {
		this.#prevented = true;
	}
	get defaultPrevented(): boolean {
		return this.#prevented;
	}
}

export type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>;

// One dispatcher for every close guard of the page: all of them see the same event and the
// window is destroyed only if none prevented it. Separate listeners would let an idle guard
// destroy the window while a busy one is still asking the user.
const closeHandlers = new Set<CloseHandler>();
let closeListening: Promise<UnlistenFn> | null = null;

async function dispatchClose(): Promise<void> {
	const event = new CloseRequestedEvent();
	const outcomes = await Promise.allSettled([...closeHandlers].map(async (handler) => handler(event)));
	let failed = false;
	for (const outcome of outcomes)
		if (outcome.status === 'rejected') {
			failed = true;
			console.error('Window close handler failed:', outcome.reason);
		}
	// A guard that failed could not say whether work is pending: keep the window open.
	if (!event.defaultPrevented && !failed) await destroyWindow();
}

function stopCloseListening(): void {
	const pending = closeListening;
	closeListening = null;
	void pending?.then((unlisten) => unlisten()).catch((error) => console.error('Failed to stop listening for window close:', error));
}

async function onWindowCloseRequested(handler: CloseHandler): Promise<() => void> {
	closeHandlers.add(handler);
	if (!closeListening) {
		closeListening = listen(WINDOW_EVENTS.closeRequested, () => {
			dispatchClose().catch((error) => console.error('Failed to close the window:', error));
		});
		closeListening.catch(() => {
			closeListening = null;
		});
	}
	try {
		await closeListening;
	} catch (error) {
		closeHandlers.delete(handler);
		throw error;
	}
	let removed = false;
	return () => {
		if (removed) return;
		removed = true;
		closeHandlers.delete(handler);
		// Without listeners the host closes the window by itself.
		if (closeHandlers.size === 0) stopCloseListening();
	};
}

async function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<() => void> {
	const stopFocus = await listen(WINDOW_EVENTS.focus, () => handler(true));
	let stopBlur: UnlistenFn;
	try {
		stopBlur = await listen(WINDOW_EVENTS.blur, () => handler(false));
	} catch (error) {
		await stopFocus();
		throw error;
	}
	return () => {
		void stopFocus();
		void stopBlur();
	};
}

async function destroyWindow(): Promise<void> {
	await invoke('plugin:window|destroy', { label: MAIN_WINDOW });
}

async function askDialog(message: string, options: AskDialogOptions = {}): Promise<boolean> {
	const okLabel = options.okLabel ?? 'Yes';
	const custom = options.okLabel !== undefined || options.cancelLabel !== undefined;
	const buttons = custom ? { OkCancelCustom: [okLabel, options.cancelLabel ?? 'No'] } : 'YesNo';
	const answer = await invoke('plugin:dialog|message', {
		message,
		title: options.title,
		kind: options.kind,
		buttons
	});
	return answer === okLabel;
}

async function getInstallLocationStatus(): Promise<InstallLocationStatus> {
	return invoke('get_install_location_status');
}

function classifyInstallLocation(status: InstallLocationStatus): InstallLocationCategory {
	if (status.isDebugBuild) return 'debug_build';
	if (status.isSupported) return 'supported';
	const known = (status.reasonCodes ?? []).find((code): code is (typeof KNOWN_INSTALL_REASON_CODES)[number] =>
		(KNOWN_INSTALL_REASON_CODES as readonly string[]).includes(code)
	);
	return known ?? 'unsupported_other';
}

async function exitApp(code = 0): Promise<void> {
	await invoke('plugin:process|exit', { code });
}

async function openExternalUrl(url: string): Promise<void> {
	await invoke('plugin:opener|open_url', { url });
}

/** Has the host say the text on the desktop's accessibility bus (what a screen reader speaks). */
async function announce(text: string): Promise<void> {
	await invoke('plugin:accessibility|announce', { text });
}

/**
 * Whether an opener failure means no browser could be started (none installed, none set as
 * the default): trying again cannot help, the address is for the user to copy. The opener's
 * own refusal of an address outside its grants is not one.
 */
export function isNoBrowserFailure(error: unknown): boolean {
	return typeof error === 'string' && classifyNativeError(error)?.code !== 'open_url_refused';
}

export const desktopBridge = Object.freeze({
	announce,
	onWindowFocusChanged,
	onWindowCloseRequested,
	destroyWindow,
	askDialog,
	getInstallLocationStatus,
	classifyInstallLocation,
	exitApp,
	openExternalUrl
});
