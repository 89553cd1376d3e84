// The only module that touches the desktop host's injected script (window.__NUVRA_HOST__).
// Everything else calls invoke, Channel and listen from here.

/** Extra headers of a raw-body call (sent as application/octet-stream). */
export interface InvokeOptions {
	headers?: Record<string, string>;
}

export interface HostEvent<T = unknown> {
	event: string;
	id?: number;
	payload: T;
}

export type UnlistenFn = () => void | Promise<void>;

interface HostChannel {
	onmessage: (message: unknown) => void;
	toJSON(): string;
}

/** The injected script's contract. */
export interface NuvraHost {
	invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
	Channel: new (onmessage?: (message: unknown) => void) => HostChannel;
	listen(event: string, handler: (event: HostEvent) => void): Promise<UnlistenFn>;
	unlisten(...args: unknown[]): Promise<void> | void;
}

declare global {
	interface Window {
		__NUVRA_HOST__?: NuvraHost;
	}
}

export class DesktopHostMissingError extends Error {
	constructor(what: string) {
		super(`${what} needs the desktop host, which this page does not run in.`);
		this.name = 'DesktopHostMissingError';
	}
}

function host(what: string): NuvraHost {
	const found = typeof window === 'undefined' ? undefined : window.__NUVRA_HOST__;
	if (!found) throw new DesktopHostMissingError(what);
	return found;
}

/**
 * Calls a host command: a bare application command name or "plugin:<namespace>|<command>".
 * Rejects with the command's error value exactly as the host sent it.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | Uint8Array, options?: InvokeOptions): Promise<T> {
	return (await host(`invoke(${cmd})`).invoke(cmd, args, options)) as T;
}

/**
 * A stream of messages from native code. Passed as a command argument it serialises to
 * "__CHANNEL__:<id>"; messages arrive in order, each once.
 */
export class Channel<T = unknown> {
	readonly #inner: HostChannel;

	constructor(onmessage?: (message: T) => void) {
		const Native = host('Channel').Channel;
		this.#inner = new Native(onmessage as ((message: unknown) => void) | undefined);
	}

	set onmessage(handler: (message: T) => void) {
		this.#inner.onmessage = handler as (message: unknown) => void;
	}

	toJSON(): string {
		return this.#inner.toJSON();
	}
}

/** Listens to a host event of the current page; resolves to the function that stops it. */
export async function listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
	return host(`listen(${event})`).listen(event, handler as (event: HostEvent) => void);
}

/** Names of the window events the host emits. */
export const WINDOW_EVENTS = Object.freeze({
	closeRequested: 'window:close-requested',
	focus: 'window:focus',
	blur: 'window:blur'
});

/** The label of the app's one window. */
export const MAIN_WINDOW = 'main';
