// The only module that touches the desktop host's injected script (window.__NUVRA_HOST__).
// Everything else calls invoke, Channel and listen from here.
import type { HostCommandName, HostCommands, HostEvents, NativeCommandName, NativeCommands } from './commands.generated';

// The commands' payload and reply types, generated from the native command table.
export type * from './commands.generated';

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

/** A command of one of the host's namespaces: "plugin:<namespace>|<command>". */
export type NamespacedCommand = `plugin:${string}|${string}`;

type NativeArgs<K extends NativeCommandName> = NativeCommands[K]['args'];
/** What follows an application command's name: its payload, left out when nothing in it is required. */
export type NativeInvokeRest<K extends NativeCommandName> =
	Record<string, never> extends NativeArgs<K>
		? [args?: NativeArgs<K>, options?: InvokeOptions]
		: [args: NativeArgs<K>, options?: InvokeOptions];
type HostArgs<K extends HostCommandName> = HostCommands[K]['args'];
/** What follows a host-namespace command's name: its payload, left out when nothing in it is required. */
export type HostInvokeRest<K extends HostCommandName> =
	Record<string, never> extends HostArgs<K> ? [args?: HostArgs<K>, options?: InvokeOptions] : [args: HostArgs<K>, options?: InvokeOptions];
/** An application command's call, typed by the native command table: `invoke` is one. */
export type NativeInvoke = <K extends NativeCommandName>(cmd: K, ...rest: NativeInvokeRest<K>) => Promise<NativeCommands[K]['result']>;

/**
 * Calls an application command, typed by the native command table (commands.generated.ts):
 * a name the table does not have, or a payload it does not read, does not compile.
 * Rejects with the command's error value exactly as the host sent it.
 */
export function invoke<K extends NativeCommandName>(cmd: K, ...rest: NativeInvokeRest<K>): Promise<NativeCommands[K]['result']>;
/**
 * Calls a command of one of the host's namespaces, typed by the namespaces' tables
 * (HostCommands): a name they do not declare, or a payload member they do not read, does not
 * compile.
 */
export function invoke<K extends HostCommandName>(cmd: K, ...rest: HostInvokeRest<K>): Promise<HostCommands[K]['result']>;
export async function invoke(cmd: string, args?: object, options?: InvokeOptions): Promise<unknown> {
	return host(`invoke(${cmd})`).invoke(cmd, args, options);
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

/** A host event's name (the native list of events, commands.generated.ts). */
export type HostEventName = keyof HostEvents;

/**
 * Listens to a host event of the current page, typed by the native list of events: a name it
 * does not have does not compile, and the handler gets the payload the host declares.
 * Resolves to the function that stops it.
 */
export async function listen<K extends HostEventName>(event: K, handler: (event: HostEvent<HostEvents[K]>) => void): Promise<UnlistenFn> {
	return host(`listen(${event})`).listen(event, handler as (event: HostEvent) => void);
}

/** Names of the window events the host emits. */
export const WINDOW_EVENTS = Object.freeze({
	closeRequested: 'window:close-requested',
	focus: 'window:focus',
	blur: 'window:blur'
} as const satisfies Record<string, HostEventName>);

/** The label of the app's one window. */
export const MAIN_WINDOW = 'main';
