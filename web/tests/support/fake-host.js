// A stand-in for the desktop host's injected script, answered by the test.
// The same function runs in jsdom (called directly) and in Chromium (stringified into an
// init script), so it uses nothing but the page's own globals.
//
//   installFakeHost(window, answer?)   answer(cmd, args, options) → value, or throws the
//                                      command's error value; defaults to
//                                      window.__fakeHostAnswer (a Playwright binding).
// It records every call in window.__fakeHostCalls and lets the test emit host events with
// window.__fakeHostEmit(event, payload) → number of handlers reached.
export function installFakeHost(win, answer) {
	var calls = [];
	var listeners = new Map();
	var nextListener = 1;
	var nextChannel = 1;
	var channels = new Map();
	function respond(cmd, args, options) {
		var fn = answer || win.__fakeHostAnswer;
		if (!fn) return Promise.resolve(null);
		return Promise.resolve().then(function () {
			return fn(cmd, args, options);
		});
	}
	function rawBody(value) {
		var bytes =
			value instanceof win.ArrayBuffer
				? new win.Uint8Array(value)
				: win.ArrayBuffer.isView(value)
					? new win.Uint8Array(value.buffer, value.byteOffset, value.byteLength)
					: null;
		if (!bytes) return null;
		var text = '';
		for (var i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
		return { rawBase64: win.btoa(text) };
	}
	function Channel(onmessage) {
		this.id = nextChannel++;
		this.onmessage = onmessage || function () {};
		channels.set(this.id, this);
	}
	Channel.prototype.toJSON = function () {
		return '__CHANNEL__:' + this.id;
	};
	var hostApi = {
		invoke: function (cmd, args, options) {
			// Keep what crossed the wire as JSON, the way the real transport sees it; a raw
			// body (an ArrayBuffer or a view of one) is kept as { rawBase64 }.
			var wire = args === undefined ? undefined : rawBody(args) || JSON.parse(JSON.stringify(args));
			calls.push({ cmd: cmd, args: wire, options: options });
			return respond(cmd, wire, options);
		},
		Channel: Channel,
		listen: function (event, handler) {
			var id = nextListener++;
			listeners.set(id, { event: event, handler: handler });
			calls.push({ cmd: 'plugin:event|listen', args: { event: event, id: id } });
			return Promise.resolve(function () {
				listeners.delete(id);
				calls.push({ cmd: 'plugin:event|unlisten', args: { event: event, id: id } });
			});
		},
		unlisten: function (event, id) {
			listeners.delete(id);
			return Promise.resolve();
		}
	};
	Object.defineProperty(win, '__NUVRA_HOST__', { value: Object.freeze(hostApi), writable: false, configurable: true, enumerable: false });
	win.__fakeHostCalls = calls;
	win.__fakeHostEmit = function (event, payload) {
		var reached = 0;
		listeners.forEach(function (entry, id) {
			if (entry.event !== event) return;
			reached++;
			entry.handler({ event: event, id: id, payload: payload });
		});
		return reached;
	};
	win.__fakeHostSend = function (channelId, message) {
		var channel = channels.get(channelId);
		if (channel) channel.onmessage(message);
	};
	win.__fakeHostListenerCount = function (event) {
		var n = 0;
		listeners.forEach(function (entry) {
			if (entry.event === event) n++;
		});
		return n;
	};
}

/** Removes the fake host from a jsdom window. */
export function removeFakeHost(win) {
	delete win.__NUVRA_HOST__;
	delete win.__fakeHostCalls;
	delete win.__fakeHostEmit;
	delete win.__fakeHostSend;
	delete win.__fakeHostListenerCount;
}
