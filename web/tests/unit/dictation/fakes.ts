// A WebSocket stand-in the test drives: it records what the client sent and lets the test
// play the service's side.
import { vi } from 'vitest';

export class FakeSocket {
	static last: FakeSocket | null = null;
	readyState = 0;
	binaryType = 'blob';
	bufferedAmount = 0;
	sent: (string | Uint8Array)[] = [];
	closed = false;
	#listeners = new Map<string, ((event: unknown) => void)[]>();

	constructor(readonly url: string) {
		FakeSocket.last = this;
	}
	addEventListener(type: string, fn: (event: unknown) => void) {
		this.#listeners.set(type, [...(this.#listeners.get(type) ?? []), fn]);
	}
	send(data: string | Uint8Array) {
		this.sent.push(data);
	}
	close = vi.fn(() => {
		this.closed = true;
		this.readyState = 3;
	});
	emit(type: string, event: unknown = {}) {
		for (const fn of this.#listeners.get(type) ?? []) fn(event);
	}
	/** The service's side: open, then a JSON message. */
	open() {
		this.readyState = 1;
		this.emit('open');
	}
	serve(message: object) {
		this.emit('message', { data: JSON.stringify(message) });
	}
	texts() {
		return this.sent.filter((d): d is string => typeof d === 'string').map((d) => JSON.parse(d));
	}
	frames() {
		return this.sent.filter((d): d is Uint8Array => typeof d !== 'string');
	}
}
