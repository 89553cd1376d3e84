// A long browser recording made faster than real time (prints figures; asserts nothing, but
// a run that loses or duplicates a segment fails): the page's own engine, IndexedDB store and
// uploader in Chromium against the local service, fed synthetic 16 kHz PCM at <speed>× real
// time. Every <sample> seconds of audio it prints the page's JS heap, the IndexedDB usage,
// the segments still pending and the segment-to-confirmed latency (stored → deleted after
// the service confirmed it); then the stop-and-drain time and what the browser cost: the CPU
// of every browser process (the service runs in this node process and is not counted).
//   node bench/recording_browser/run.mjs [audio minutes, default 60] [--speed=<×>, default 30]
// Needs web/build (npm run build) and /usr/bin/chromium.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadavg } from 'node:os';
import { processCpuMs, processTree } from '../lib/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');
const { startFakeService } = await import(join(root, 'fake-service/src/server.mjs'));

const args = process.argv.slice(2);
const minutes = Number(args.find((a) => !a.startsWith('--')) ?? 60);
const speed = Number((args.find((a) => a.startsWith('--speed=')) ?? '--speed=30').split('=')[1]);
const sampleEveryAudioS = 300;
const SESSION = '5b1e0f42-7c3d-4a9e-8f2b-6d4c3b2a1e0f';

process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0'; // the local service's test certificate, from node only
const tls = mkdtempSync(join(tmpdir(), 'nuvra-recording-bench-tls-'));
const service = await startFakeService({ port: 0, host: 'localhost', tlsDir: tls, webRoot: join(root, 'web/build') });
const origin = `https://localhost:${service.port}`;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--enable-precise-memory-info',
    '--disable-background-timer-throttling',
    '--disable-renderer-backgrounding',
  ],
});
let failure = null;
try {
  const control = async (method, path, body) =>
    (await fetch(`${origin}/__control/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();
  await control('PUT', 'config', {
    extraUploadHeadersAllowed: [
      'connection',
      'accept',
      'accept-encoding',
      'accept-language',
      'user-agent',
      'origin',
      'referer',
      'cache-control',
      'pragma',
      'sec-ch-ua',
      'sec-ch-ua-mobile',
      'sec-ch-ua-platform',
      'sec-fetch-site',
      'sec-fetch-mode',
      'sec-fetch-dest',
      'priority',
    ],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  // The browser flavour's sign-in: the context then holds the session cookie.
  const demo = await control('GET', 'accounts/demo');
  await context.request.get(`${origin}/_allauth/browser/v1/auth/session`);
  const csrf = (await context.cookies(origin)).find((c) => c.name === 'csrftoken')?.value ?? '';
  const login = await context.request.post(`${origin}/_allauth/browser/v1/auth/login`, { data: demo, headers: { 'x-csrftoken': csrf } });
  if (login.status() !== 200) throw new Error(`sign-in: ${login.status()}`);
  await context.addInitScript(() => {
    window.__nuvraTestHooks = {};
  });
  const page = await context.newPage();
  await page.goto(`${origin}/dashboard`);
  await page.waitForFunction(() => window.__nuvraTestHooks?.audioV3Internals, null, { timeout: 30_000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');

  const recordingId = await page.evaluate(async (session) => {
    const { createBrowserAudioV3Engine, createBrowserDelivery, recordingService, recordingStore } =
      window.__nuvraTestHooks.audioV3Internals;
    const store = recordingStore();
    const bench = (window.__bench = { stored: new Map(), latencies: [], pushedSamples: 0, handlers: null, errors: [] });
    // The store, timed: a segment's latency runs from its write to its deletion after confirmation.
    const timed = {
      ...store,
      appendSegment: async (id, segment) => {
        await store.appendSegment(id, segment);
        bench.stored.set(segment.index, performance.now());
      },
      discardSegment: async (id, index) => {
        await store.discardSegment(id, index);
        const at = bench.stored.get(index);
        if (at !== undefined) bench.latencies.push(performance.now() - at);
        bench.stored.delete(index);
      },
    };
    const engine = createBrowserAudioV3Engine(
      { onLoss: (reason) => bench.errors.push(`loss ${reason}`) },
      {
        store: timed,
        storage: navigator.storage,
        now: () => Date.now(),
        startCapture: async (_device, handlers) => {
          bench.handlers = handlers;
          return { inputSampleRate: 16_000, stop: async () => {} };
        },
      },
    );
    if (!(await engine.start(null))) throw new Error(`engine start: ${engine.errorName}`);
    const id = engine.recordingId;
    const client = crypto.randomUUID();
    const declared = await recordingService.declare(session, { recording_uuid: id, client_instance_id: client });
    if (!declared.ok) throw new Error(`declare: ${declared.status}`);
    const delivery = createBrowserDelivery(recordingService, { store: timed });
    await delivery.begin({
      recordingId: id,
      sessionUuid: session,
      clientInstanceId: client,
      onStopRequest: (r) => bench.errors.push(`stop request ${r}`),
    });
    Object.assign(bench, { engine, delivery, client, id });
    return id;
  }, SESSION);

  // Feeds <speed>× real time: every 100 ms, speed × 1,600 samples of a quiet tone with noise.
  await page.evaluate((perTick) => {
    const bench = window.__bench;
    let phase = 0;
    bench.feeder = setInterval(() => {
      const block = new Int16Array(perTick);
      for (let i = 0; i < perTick; i++)
        block[i] = Math.round(3000 * Math.sin((phase++ * 2 * Math.PI * 220) / 16_000) + (Math.random() - 0.5) * 200);
      bench.handlers.onPcm(block);
      bench.pushedSamples += perTick;
    }, 100);
  }, speed * 1600);

  const percentile = (values, p) =>
    values.length ? [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))] : NaN;
  const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : '—');
  console.log(`browser recording bench: ${minutes} min of audio at ${speed}× real time (recording ${recordingId})`);
  console.log('audio min | real s | JS heap MB | IndexedDB MB | pending | latency p50 ms | p95 ms | max ms | segments confirmed');
  // The browser's processes are this process's descendants: their CPU so far, by kind.
  const browserCpu = () => {
    const out = {};
    for (const { pid } of processTree(process.pid)) {
      if (pid === process.pid) continue;
      const kind = (readFileSync(`/proc/${pid}/cmdline`, 'latin1').match(/--type=([a-z-]+)/) ?? [null, 'browser'])[1];
      out[kind] = (out[kind] ?? 0) + (processCpuMs(pid) ?? 0);
    }
    return out;
  };
  const cpuBefore = browserCpu();
  const began = Date.now();
  let nextSample = sampleEveryAudioS;
  let latencySeen = 0;
  const row = async (label) => {
    const state = await page.evaluate(async () => {
      const b = window.__bench;
      const estimate = await navigator.storage.estimate();
      return {
        pushed: b.pushedSamples,
        heap: performance.memory?.usedJSHeapSize ?? NaN,
        idb: estimate.usageDetails?.indexedDB ?? estimate.usage,
        pending: b.stored.size,
        latencies: b.latencies.slice(),
        errors: b.errors,
      };
    });
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const fresh = state.latencies.slice(latencySeen);
    latencySeen = state.latencies.length;
    console.log(
      `${(label ?? fmt(state.pushed / 16_000 / 60, 0)).padStart(9)} | ${fmt((Date.now() - began) / 1000, 0).padStart(6)} | ${fmt((metrics.JSHeapUsedSize ?? state.heap) / 1048576).padStart(10)} | ${fmt(state.idb / 1048576).padStart(12)} | ${String(state.pending).padStart(7)} | ${fmt(percentile(fresh, 50), 0).padStart(14)} | ${fmt(percentile(fresh, 95), 0).padStart(6)} | ${fmt(Math.max(...fresh), 0).padStart(6)} | ${state.latencies.length}`,
    );
    if (state.errors.length) throw new Error(`the recording failed: ${state.errors.join(', ')}`);
    return state;
  };
  for (;;) {
    await new Promise((r) => setTimeout(r, 1000));
    const pushed = await page.evaluate(() => window.__bench.pushedSamples);
    if (pushed / 16_000 >= nextSample || pushed / 16_000 >= minutes * 60) {
      await row();
      nextSample += sampleEveryAudioS;
    }
    if (pushed / 16_000 >= minutes * 60) break;
  }
  const cpuAfter = browserCpu();
  const recordedMs = Date.now() - began;
  const shares = Object.entries(cpuAfter).map(([kind, ms]) => [kind, ((ms - (cpuBefore[kind] ?? 0)) * 100) / recordedMs]);
  const total = shares.reduce((sum, [, share]) => sum + share, 0);
  console.log(
    `browser's cost while recording: ${total.toFixed(1)} % of one core over ${(recordedMs / 1000).toFixed(0)} s ` +
      `(${shares.map(([kind, share]) => `${kind} ${share.toFixed(1)}`).join(', ')}); ` +
      `${((total * recordedMs) / 100 / 1000 / minutes).toFixed(2)} CPU-s per audio minute, ` +
      `${(total / speed).toFixed(2)} % of a core at real time; load ${loadavg()[0].toFixed(1)}`,
  );
  const drainStarted = Date.now();
  const outcome = await page.evaluate(async () => {
    const b = window.__bench;
    clearInterval(b.feeder);
    await b.engine.stop();
    b.delivery.stopLive(b.id);
    return b.delivery.stopAndDrain(b.id, b.client);
  });
  const drainMs = Date.now() - drainStarted;
  const final = await row('drained');
  const view = await control('GET', `recordings/${recordingId}`);
  const expected = Math.ceil(final.pushed / 160_000);
  console.log(
    `stop → drained and deleted locally: ${drainMs} ms (${outcome}); service: ${view.status}, ${view.confirmed_segment_indexes.length}/${expected} segments confirmed, re-uploads after confirmation ${Object.keys(view.uploads_after_confirmation).length}`,
  );
  const stored = await page.evaluate(
    async () => (await window.__nuvraTestHooks.audioV3Internals.recordingStore().listRecordingIds()).length,
  );
  console.log(`recordings left in IndexedDB: ${stored}`);
  if (
    outcome !== 'done' ||
    view.confirmed_segment_indexes.length !== expected ||
    Object.keys(view.uploads_after_confirmation).length ||
    stored
  )
    failure = 'segments were lost, duplicated or left behind';
} catch (error) {
  failure = error.message;
} finally {
  await browser.close();
  await service.close();
  rmSync(tls, { recursive: true, force: true });
}
if (failure) {
  console.error(`browser recording bench: ${failure}`);
  process.exit(1);
}
