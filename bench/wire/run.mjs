// Page <-> host wire benchmark (prints figures; asserts nothing): the latency of a trivial
// call beside a bare custom-scheme fetch in the same run (the floor the wire sits on), a
// 25 MiB raw body end to end, and channel throughput. Needs a build with the test hooks.
// Run under a display: scripts/with-test-env node bench/wire/run.mjs
//
// The page's clock is coarse (WebKit rounds performance.now()), so latencies are timed over
// windows of many calls back to back: each sample is a window's mean per call, and p50/p99
// are over the windows. Every kind is warmed up first: the first calls of a fresh page pay
// for compilation and the first scheme requests, which would otherwise set the tail.
import { App } from '../../tests/e2e/lib/app.mjs';
import { appName, processTree, roleOf, threadCpuMs } from '../lib/processes.mjs';

const app = await App.start({ env: { NUVRA_TEST_HOOKS: '1' }, scriptTimeoutMs: 600_000 });
try {
  const r = await app.script(`
    const host = window.__NUVRA_HOST__;
    // The clock's step, seen as the smallest non-zero difference between readings.
    let step = Infinity;
    for (let i = 0, last = performance.now(); i < 200000 && step > 0.0005; i++) {
      const now = performance.now();
      if (now > last) { step = Math.min(step, now - last); last = now; }
    }
    const kinds = {
      call: () => host.invoke('plugin:nuvra-test|echo_bytes', { i: 1 }),
      // The same request shape without the call key: the host answers 403 before any dispatch.
      fetch: () => fetch('/__nuvra/ipc/plugin%3Anuvra-test%7Cecho_bytes', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"i":1}', cache: 'no-store' }).then((res) => res.arrayBuffer()),
    };
    const perWindow = 10, windows = 200, warmUp = 100;
    const latency = {};
    for (const [name, once] of Object.entries(kinds)) {
      for (let i = 0; i < warmUp; i++) await once();
    }
    // Interleaved, so both kinds see the same machine load.
    const samples = { call: [], fetch: [] };
    for (let w = 0; w < windows; w++) {
      for (const [name, once] of Object.entries(kinds)) {
        const t = performance.now();
        for (let i = 0; i < perWindow; i++) await once();
        samples[name].push((performance.now() - t) / perWindow);
      }
    }
    for (const [name, values] of Object.entries(samples)) {
      values.sort((a, b) => a - b);
      latency[name] = { p50: values[Math.floor(values.length * 0.5)], p99: values[Math.floor(values.length * 0.99)], max: values[values.length - 1] };
    }

    return { step, perWindow, windows, warmUp, latency };`);

  // The host's main thread CPU time while a 25 MiB raw body goes there and back.
  const appProcess = processTree(app.driver.pid).find((p) => roleOf(p.name) === 'app');
  if (!appProcess) throw new Error(`no ${appName} process under the driver: set NUVRA_BINARY to the executable you run`);
  const appPid = appProcess.pid;
  await app.script(`await window.__NUVRA_HOST__.invoke('plugin:nuvra-test|echo_bytes', new Uint8Array(1024 * 1024)); return true;`); // warm the raw path
  const cpuBefore = threadCpuMs(appPid, appPid);
  const b = await app.script(`
    const host = window.__NUVRA_HOST__;
    const body = new Uint8Array(25 * 1024 * 1024);
    let stall = 0, last = performance.now();
    const timer = setInterval(() => { const now = performance.now(); stall = Math.max(stall, now - last); last = now; }, 10);
    const t0 = performance.now();
    const back = await host.invoke('plugin:nuvra-test|echo_bytes', body);
    const bodyMs = performance.now() - t0;
    clearInterval(timer);
    return { bodyMs, bodyOk: back.byteLength === body.length, stall };`);
  const mainThreadMs = threadCpuMs(appPid, appPid) - cpuBefore;

  const c = await app.script(`
    const host = window.__NUVRA_HOST__;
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
    return { delays, got, perSec: got / (chanMs / 1000) };`);
  const ms = (v) => v.toFixed(3);
  const { call, fetch } = r.latency;
  console.log(
    `page clock step ${ms(r.step)} ms; latency per call over ${r.windows} windows of ${r.perWindow} calls, after ${r.warmUp} warm-up calls of each kind:`,
  );
  console.log(`trivial call:               p50 ${ms(call.p50)} ms, p99 ${ms(call.p99)} ms, max ${ms(call.max)} ms (budget 1 / 5 ms)`);
  console.log(`bare custom-scheme fetch:   p50 ${ms(fetch.p50)} ms, p99 ${ms(fetch.p99)} ms, max ${ms(fetch.max)} ms (the floor)`);
  console.log(`call over fetch:            p50 ×${(call.p50 / fetch.p50).toFixed(2)}, +${ms(call.p50 - fetch.p50)} ms`);
  console.log(
    `25 MiB raw body echoed end to end: ${b.bodyMs.toFixed(0)} ms (budget 1500 ms), page timer stall max ${b.stall.toFixed(0)} ms, intact ${b.bodyOk}; ` +
      `host main thread busy ${mainThreadMs.toFixed(0)} ms (${((100 * mainThreadMs) / b.bodyMs).toFixed(0)} %)`,
  );
  for (const [size, d] of Object.entries(c.delays))
    console.log(`native send -> page callback, ${size}-byte messages at 100/s: p50 ${d.p50.toFixed(1)} ms, p99 ${d.p99.toFixed(1)} ms`);
  console.log(`channel: ${c.got} messages of 200 bytes at ${c.perSec.toFixed(0)} messages/s (budget >= 1000/s)`);
} finally {
  await app.stop();
}
