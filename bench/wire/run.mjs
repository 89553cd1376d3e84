// Page <-> host wire benchmark (prints figures; asserts nothing): trivial call latency,
// a 25 MiB raw body end to end, and channel throughput. Needs a build with the test hooks.
// Run under a display: scripts/with-test-env node bench/wire/run.mjs
import { App } from '../../tests/e2e/lib/app.mjs';

const app = await App.start({ env: { NUVRA_TEST_HOOKS: '1' } });
try {
  const r = await app.script(`
    const host = window.__NUVRA_HOST__;
    const times = [];
    for (let i = 0; i < 500; i++) {
      const t = performance.now();
      await host.invoke('plugin:nuvra-test|echo_bytes', { i });
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    const body = new Uint8Array(25 * 1024 * 1024);
    let stall = 0, last = performance.now();
    const timer = setInterval(() => { const now = performance.now(); stall = Math.max(stall, now - last); last = now; }, 10);
    const t0 = performance.now();
    const back = await host.invoke('plugin:nuvra-test|echo_bytes', body);
    const bodyMs = performance.now() - t0;
    clearInterval(timer);
    let got = 0;
    const ch = new host.Channel(() => { got++; });
    const ended = new Promise((res) => { ch.onend = res; });
    const t1 = performance.now();
    await host.invoke('plugin:nuvra-test|stream', { onMessage: ch, count: 5000, size: 200 });
    await ended;
    const chanMs = performance.now() - t1;
    // Dictation-sized messages (480 samples ≈ 5.5 KB inline, 960 ≈ 11 KB by fetch) at 100/s:
    // native send -> page callback delay.
    const delays = {};
    for (const size of [5500, 11000]) {
      const d = [];
      const paced = new host.Channel((m) => d.push(Date.now() * 1000 - m.t));
      const pacedEnd = new Promise((res) => { paced.onend = res; });
      await host.invoke('plugin:nuvra-test|stream', { onMessage: paced, count: 300, size, intervalMs: 10 });
      await pacedEnd;
      d.sort((a, b) => a - b);
      delays[size] = { p50: d[Math.floor(d.length / 2)] / 1000, p99: d[Math.floor(d.length * 0.99)] / 1000 };
    }
    return { delays, p50: times[250], p99: times[495], bodyMs, bodyOk: back.byteLength === body.length, stall, got, perSec: got / (chanMs / 1000) };`);
  console.log(`trivial call: p50 ${r.p50.toFixed(2)} ms, p99 ${r.p99.toFixed(2)} ms (budget 1 / 5 ms)`);
  console.log(`25 MiB raw body echoed end to end: ${r.bodyMs.toFixed(0)} ms (budget 1500 ms), page timer stall max ${r.stall.toFixed(0)} ms, intact ${r.bodyOk}`);
  for (const [size, d] of Object.entries(r.delays))
    console.log(`native send -> page callback, ${size}-byte messages at 100/s: p50 ${d.p50.toFixed(1)} ms, p99 ${d.p99.toFixed(1)} ms`);
  console.log(`channel: ${r.got} messages of 200 bytes at ${r.perSec.toFixed(0)} messages/s (budget >= 1000/s)`);
} finally {
  await app.stop();
}
