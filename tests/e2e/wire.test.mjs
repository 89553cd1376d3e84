import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App } from './lib/app.mjs';

const hooks = { env: { NUVRA_TEST_HOOKS: '1' } };

test('channel messages arrive in order, exactly once, small inline and large by fetch, then the end marker', async () => {
  const app = await App.start(hooks);
  try {
    const r = await app.script(`
      const seen = [];
      let ended = null;
      const ch = new window.__NUVRA_HOST__.Channel((m) => seen.push(m));
      const finished = new Promise((res) => { ch.onend = (index) => { ended = index; res(); }; });
      // Sizes straddle the inline limit, so inline and fetched messages interleave.
      const small = await window.__NUVRA_HOST__.invoke('plugin:nuvra-test|stream', { onMessage: ch, count: 300, size: 100 });
      await finished;
      const seenSmall = seen.splice(0);
      const big = new window.__NUVRA_HOST__.Channel((m) => seen.push(m));
      const bigDone = new Promise((res) => { big.onend = res; });
      const large = await window.__NUVRA_HOST__.invoke('plugin:nuvra-test|stream', { onMessage: big, count: 20, size: 20000 });
      await bigDone;
      return {
        small, large, ended,
        smallOrder: seenSmall.every((m, i) => m.i === i), smallCount: seenSmall.length,
        largeOrder: seen.every((m, i) => m.i === i && m.pad.length === 20000), largeCount: seen.length,
      };`);
    assert.deepEqual(r, { small: 300, large: 20, ended: 300, smallOrder: true, smallCount: 300, largeOrder: true, largeCount: 20 });
  } finally {
    await app.stop();
  }
});

test('a steady stream reaches the page at most once every 50 ms, also after call answers took messages along', async () => {
  const app = await App.start(hooks);
  try {
    // Each hand-over is one task in the page: its first message marks it, a zero timeout
    // after it closes it (two hand-overs can only be counted as one, never one as two).
    // Call answers carry the messages sent before them, outside the cadence; once the calls
    // stop, the stream must settle back to one hand-over per 50 ms.
    const r = await app.script(`
      const host = window.__NUVRA_HOST__;
      const handOvers = [];
      let open = false;
      let last = 0;
      const ch = new host.Channel(() => {
        last = performance.now();
        if (open) return;
        open = true;
        handOvers.push(last);
        setTimeout(() => { open = false; }, 0);
      });
      const ended = new Promise((res) => { ch.onend = res; });
      const streamed = host.invoke('plugin:nuvra-test|stream', { onMessage: ch, count: 300, size: 100, intervalMs: 10 });
      for (let i = 0; i < 12; i++) await host.invoke('plugin:nuvra-test|sleep', { ms: 7 });
      const from = performance.now() + 100;
      const sent = await streamed;
      await ended;
      return { sent, quietMs: last - from, handOvers: handOvers.filter((t) => t > from).length };`);
    assert.equal(r.sent, 300);
    assert.ok(r.quietMs > 1000, `the stream outlasted the calls by ${r.quietMs} ms`);
    assert.ok(r.handOvers <= Math.ceil(r.quietMs / 50) + 2, `${r.handOvers} hand-overs in ${Math.round(r.quietMs)} ms`);
  } finally {
    await app.stop();
  }
});

test('raw bytes travel both ways untouched, and a JSON reply of null is null', async () => {
  const app = await App.start(hooks);
  try {
    // Bodies of several sizes: empty, inside and across the host's first read buffer, across
    // one and several of the slices large bodies travel in, a JSON body that grows the
    // buffer several times, one sent in slices and parsed off the main thread, one whose
    // slice ends fall inside surrogate pairs, and one over the limit.
    const r = await app.script(`
      const host = window.__NUVRA_HOST__;
      const same = {};
      for (const size of [0, 1, 65535, 65536, 65537, 256 * 1024, 256 * 1024 + 1, 3 * 256 * 1024 + 5]) {
        const bytes = new Uint8Array(size);
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
        const back = new Uint8Array(await host.invoke('plugin:nuvra-test|echo_bytes', bytes));
        same[size] = back.length === bytes.length && back.every((b, i) => b === bytes[i]);
      }
      const nul = await host.invoke('plugin:nuvra-test|echo_bytes', null);
      const text = 'é'.repeat(150 * 1024);
      const json = await host.invoke('plugin:nuvra-test|echo_bytes', { text });
      const long = 'é'.repeat(300 * 1024) + '"\\\\';
      const sliced = await host.invoke('plugin:nuvra-test|echo_bytes', { long });
      // '{"pair":"' puts every pair's first half at an odd index, as is each slice's last.
      const pair = '\u{1F600}'.repeat(300 * 1024);
      const paired = await host.invoke('plugin:nuvra-test|echo_bytes', { pair });
      let tooLarge;
      try { await host.invoke('plugin:nuvra-test|echo_bytes', new Uint8Array(64 * 1024 * 1024 + 1)); } catch (e) { tooLarge = e; }
      return { same, nul, json: json.text === text, sliced: sliced.long === long, paired: paired.pair === pair, tooLarge };`);
    assert.deepEqual(r, {
      same: {
        0: true,
        1: true,
        65535: true,
        65536: true,
        65537: true,
        [256 * 1024]: true,
        [256 * 1024 + 1]: true,
        [3 * 256 * 1024 + 5]: true,
      },
      nul: null,
      json: true,
      sliced: true,
      paired: true,
      tooLarge: "The call's body could not be read.",
    });
  } finally {
    await app.stop();
  }
});

test('a call pending across a reload is answered, and the new page works at once', async () => {
  const app = await App.start(hooks);
  try {
    await app.script(
      `window.__beforeReload = true; window.__NUVRA_HOST__.invoke('plugin:nuvra-test|sleep', { ms: 1500 }); location.reload(); return true;`,
    );
    // The new page: loaded, without the mark the old one set.
    for (const deadline = Date.now() + 30_000; ; ) {
      const fresh = await app
        .script(`return window.__beforeReload === undefined && document.readyState === 'complete';`)
        .catch(() => false);
      if (fresh) break;
      assert.ok(Date.now() < deadline, 'the page did not reload');
      await new Promise((r) => setTimeout(r, 50));
    }
    const r = await app.invoke('plugin:nuvra-test|sleep', { ms: 10 });
    assert.deepEqual(r, { ok: 10 });
    // A call as long as the pending one, started after it, ends after it: once this one is
    // answered, so is the old page's (into a page that is gone).
    assert.deepEqual(await app.invoke('plugin:nuvra-test|sleep', { ms: 1500 }), { ok: 1500 });
    assert.deepEqual(await app.invoke('plugin:nuvra-test|sleep', { ms: 1 }), { ok: 1 });
  } finally {
    await app.stop();
  }
});

test('calls without the process key are refused before anything runs', async () => {
  const app = await App.start(hooks);
  try {
    const r = await app.script(`
      const res = await fetch('nuvra://localhost/__nuvra/ipc/plugin%3Anuvra-test%7Csleep', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Nuvra-Call-Key': 'guess' }, body: '{"ms":1}' });
      return res.status;`);
    assert.equal(r, 403);
  } finally {
    await app.stop();
  }
});

test('synchronous calls run one at a time in arrival order while an async call answers meanwhile', async () => {
  const app = await App.start(hooks);
  try {
    // "a" holds the command thread until the asynchronous gate_open, which waits for a's
    // start, lets it go: no timing, only the order in which the bodies ran.
    const r = await app.script(`
      const host = window.__NUVRA_HOST__;
      const syncs = [
        host.invoke('plugin:nuvra-test|gate_wait', { tag: 'a', gate: 'g' }),
        host.invoke('plugin:nuvra-test|gate_wait', { tag: 'b' }),
        host.invoke('plugin:nuvra-test|gate_wait', { tag: 'c' }),
      ];
      const sawStart = await host.invoke('plugin:nuvra-test|gate_open', { gate: 'g', after: 'a' });
      const answers = await Promise.all(syncs);
      const events = await host.invoke('plugin:nuvra-test|gate_events', {});
      return { sawStart, answers, events };`);
    assert.deepEqual(r, {
      sawStart: true,
      answers: [
        { tag: 'a', opened: true },
        { tag: 'b', opened: true },
        { tag: 'c', opened: true },
      ],
      events: ['start:a', 'end:a', 'start:b', 'end:b', 'start:c', 'end:c'],
    });
  } finally {
    await app.stop();
  }
});

test('frames other than the top frame get no wire, and bad bodies get errors, not crashes', async () => {
  const app = await App.start(hooks);
  try {
    const r = await app.script(`
      const frame = document.createElement('iframe');
      frame.srcdoc = '<p>child</p>';
      const loaded = new Promise((res) => { frame.onload = res; });
      document.body.appendChild(frame);
      await loaded;
      const childHost = typeof frame.contentWindow.__NUVRA_HOST__;
      const noKey = await fetch('/__nuvra/ipc/get_install_location_status', { method: 'POST', body: '{}' });
      let malformed;
      try { await window.__NUVRA_HOST__.invoke('dictation_set_active', new Uint8Array([123, 34])); } catch (e) { malformed = e; }
      return { childHost, noKey: noKey.status, malformed };`);
    assert.equal(r.childHost, 'undefined');
    assert.equal(r.noKey, 403);
    assert.match(r.malformed, /^invalid args `active` for command `dictation_set_active`: .*bytes payload/);
    assert.deepEqual(await app.invoke('plugin:nuvra-test|sleep', { ms: 1 }), { ok: 1 });
    // What the page throws, or a rejection it awaits, reaches the test as an error.
    await assert.rejects(app.script(`throw new Error('boom');`), /^Error: in the page: boom$/);
    await assert.rejects(
      app.script(`await window.__NUVRA_HOST__.invoke('no_such_command', {}); return 1;`),
      /in the page: Command no_such_command not found/,
    );
  } finally {
    await app.stop();
  }
});

test('arguments nested a million deep are refused with a clear error, and the host keeps answering', async () => {
  const app = await App.start(hooks);
  try {
    const r = await app.script(`
      const depth = 1000000;
      const body = '{"active":' + '['.repeat(depth) + ']'.repeat(depth) + '}';
      // The page's own serializer cannot write such a value, so hand invoke the text.
      const stringify = JSON.stringify;
      JSON.stringify = () => body;
      let refused;
      try { await window.__NUVRA_HOST__.invoke('dictation_set_active', {}); } catch (e) { refused = e; } finally { JSON.stringify = stringify; }
      const after = await window.__NUVRA_HOST__.invoke('dictation_set_active', { active: false });
      return { refused, after };`);
    assert.deepEqual(r, { refused: 'invalid call arguments: nesting deeper than 128 levels at byte 137', after: null });
  } finally {
    await app.stop();
  }
});
