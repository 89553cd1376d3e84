/*
 * Builds the JavaScript bridge between the page and the host, with the call key and origin written
 * into it. In the page, invoke() posts a command with the key in a header and returns the parsed
 * answer, or throws it when the status is not a success. listen() and unlisten() go through
 * invoke(), with a Channel to receive the events. The host's batches enter by the deliver
 * function, which ignores a wrong key and queues each message on its channel's promise chain, so a
 * payload still being fetched holds back the later messages of that channel alone.
 */
#include "host/gtk/injected_script.hpp"

#include <fmt/format.h>

namespace nuvra::host::gtk {

namespace {

// Kept small and dependency-free: it runs before any page script. The call key lives only
// in this closure. Channel messages arrive through __d(key, batch) in index order per
// channel; a batch entry is [channel id, index, kind, data] with kind 0 = inline value,
// 1 = fetch the payload, 2 = end marker.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__NUVRA_HOST__) return;
  const KEY = @KEY@;
  const ORIGIN = @ORIGIN@;
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannelId++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      this.onend = null;
      channels.set(this.#id, { channel: this, chain: Promise.resolve() });
    }
    get id() { return this.#id; }
    toJSON() { return "__CHANNEL__:" + this.#id; }
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // A body larger than a slice goes ahead of its call, a slice per request, so that other
  // calls are not held up behind it; the call then names it (X-Nuvra-Body).
  const SLICE = 256 * 1024;
  function bodyId() {
    const words = crypto.getRandomValues(new Uint32Array(4));
    return Array.from(words, (w) => w.toString(16).padStart(8, "0")).join("");
  }
  // A text body is encoded a slice at a time as it goes: encoding 25 MiB of it at once
  // holds the page up for about a tenth of a second. Its length in UTF-8 is not known
  // ahead, so the first slice announces its length in UTF-16 units (exact for ASCII; the
  // host's buffer grows past it).
  const encoder = new TextEncoder();
  async function sendSlices(body) {
    const id = bodyId();
    const text = typeof body === "string";
    const length = text ? body.length : body.byteLength;
    for (let at = 0; at < length;) {
      let end = Math.min(at + SLICE, length);
      // A surrogate pair stays in one slice, or each half would encode as U+FFFD.
      if (text && end < length && (body.charCodeAt(end - 1) & 0xfc00) === 0xd800) end++;
      await fetch(ORIGIN + "/__nuvra/body/" + id, {
        method: "POST",
        headers: { "X-Nuvra-Call-Key": KEY, "Content-Type": "application/octet-stream", "X-Nuvra-Body-Length": String(length) },
        body: text ? encoder.encode(body.slice(at, end)) : body.subarray(at, end), cache: "no-store",
      });
      at = end;
    }
    return id;
  }

  async function invoke(cmd, args, options) {
    const headers = { "X-Nuvra-Call-Key": KEY };
    const extra = (options && options.headers) || {};
    for (const name of Object.keys(extra)) headers[name] = String(extra[name]);
    let body;
    if (isBytes(args)) {
      headers["Content-Type"] = "application/octet-stream";
      headers["X-Nuvra-Body-Length"] = String(args.byteLength);
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
    }
    if (typeof body === "string" ? body.length > SLICE : body.byteLength > SLICE) {
      const slices = typeof body === "string" ? body
        : body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
      headers["X-Nuvra-Body"] = await sendSlices(slices);
      body = undefined;
    }
    const response = await fetch(ORIGIN + "/__nuvra/ipc/" + encodeURIComponent(cmd), {
      method: "POST", headers, body, cache: "no-store",
    });
    const type = response.headers.get("Content-Type") || "";
    let value;
    if (type.startsWith("application/octet-stream")) {
      value = await response.arrayBuffer();
    } else {
      const text = await response.text();
      value = text === "" ? null : JSON.parse(text);
    }
    if (!response.ok) throw value;
    return value;
  }

  async function fetchPayload(id, index) {
    const response = await fetch(ORIGIN + "/__nuvra/channel/" + id + "/" + index, {
      headers: { "X-Nuvra-Call-Key": KEY }, cache: "no-store",
    });
    if (!response.ok) throw new Error("channel message " + id + "/" + index + " is gone");
    return JSON.parse(await response.text());
  }

  function deliver(key, batch) {
    if (key !== KEY) return;
    for (const [id, index, kind, data] of batch) {
      const entry = channels.get(id);
      if (!entry) continue;
      entry.chain = entry.chain.then(async () => {
        if (kind === 2) {
          channels.delete(id);
          if (typeof entry.channel.onend === "function") entry.channel.onend(index);
          return;
        }
        const value = kind === 0 ? data : await fetchPayload(id, index);
        entry.channel.onmessage(value);
      }).catch((error) => console.error("channel delivery failed", error));
    }
  }

  async function listen(event, handler) {
    const channel = new Channel((payload) => handler(payload));
    const eventId = await invoke("plugin:event|listen", { event, handler: channel });
    return () => unlisten(event, eventId);
  }

  async function unlisten(event, eventId) {
    await invoke("plugin:event|unlisten", { event, eventId });
  }

  const host = Object.freeze({ invoke, Channel, listen, unlisten });
  Object.defineProperty(window, "__NUVRA_HOST__", { value: host, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__NUVRA_HOST_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Makes a double-quoted JavaScript literal by putting a backslash before each quote and backslash:
// the five characters a"b\c become the nine characters "a\"b\\c". Other characters pass unchanged,
// so the text must hold no line break, which would end the literal with a syntax error.
std::string js_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Replaces the first occurrence only, which is enough as each marker stands once in the script; a
// marker used twice would keep its second place unfilled.
void replace(std::string& text, std::string_view from, std::string const& to)
{
    auto at = text.find(from);
    // Without a match the text stays as it is; replacing at npos would throw std::out_of_range.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
}

}

// A binary body of 600 KiB shows how the finished script sends: being over the 256 KiB limit, it
// goes ahead as slices of 262144, 262144 and 90112 bytes, then the call itself goes with no body
// and the slices' id in X-Nuvra-Body. A body of exactly 256 KiB still travels inside its call. Run
// a second time in the same window, the script returns at once and keeps the first bridge.
std::string injected_script(std::string_view call_key, std::string_view origin)
{
    std::string script(kScript);
    // The markers stand unquoted in the script, so the quotes have to come from js_string(). As
    // the key goes in first, the next search also passes over it, and it must not contain
    // "@ORIGIN@".
    replace(script, "@KEY@", js_string(call_key));
    // The script appends paths such as "/__nuvra/ipc/" directly, so the origin comes without a
    // trailing slash.
    replace(script, "@ORIGIN@", js_string(origin));
    return script;
}

}
