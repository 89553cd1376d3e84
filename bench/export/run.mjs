// Saving a 25 MiB export from the page (prints figures; asserts nothing): the real app,
// the real GTK save panel answered through xdotool, and while the save runs a stream of
// trivial calls whose longest round trip bounds how long the host's main loop stalled
// (every call is read and answered on it). Budget: no main-loop stall over 50 ms.
// Each save waits until the panel process the app starts ahead has settled, as it has by
// the time a user exports, and the probe runs on while the next one starts. Then the same
// probe while a 25 MiB body alone is read: raw bytes (a document the command
// refuses by its content once it has all of it, so no panel opens) and a JSON body (the
// arguments of a trivial command, padded), each with its own longest trivial call.
// Run under a display: scripts/with-test-env node bench/export/run.mjs
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from '../../tests/e2e/lib/app.mjs';
import { answerWithPath, visibleWindows, waitForNewWindow, waitForPanelReady } from '../../tests/e2e/lib/save_panel.mjs';
import { appId, appName, processTree, roleOf, threadCpuMs } from '../lib/processes.mjs';

const size = 25 * 1024 * 1024;
const dir = mkdtempSync(join(tmpdir(), 'nuvra-export-bench-'));
const app = await App.start({ scriptTimeoutMs: 600_000 });
try {
  const appProcess = processTree(app.driver.pid).find((p) => roleOf(p.name) === 'app');
  if (!appProcess) throw new Error(`no ${appName} process under the driver: set NUVRA_BINARY to the executable you run`);
  // The app's visible windows by their class, the app id, which its panel process carries
  // too: one xdotool call per look, so the panel is seen within a few ms of showing.
  const windowsOf = () =>
    spawnSync('xdotool', ['search', '--onlyvisible', '--classname', `^${appId.replaceAll('.', '\\.')}$`], { encoding: 'utf8' })
      .stdout.split('\n')
      .filter(Boolean);
  // The window maps a moment after the page answers on a loaded machine: waited for.
  const before = [await waitForNewWindow(windowsOf, [], 60_000).catch(() => null)].filter(Boolean);
  if (!before.length) throw new Error(`no visible window of class ${appId}`);
  before.push(...windowsOf().filter((id) => !before.includes(id)));
  const runs = [];
  // A user exports some time after the page has come up: the app's panel process started
  // ahead of the request has settled by then. (A build without one shows the panel from a
  // process started for it.)
  const settled = () => waitForPanelReady(app.home, { timeoutMs: 15_000 }).catch(() => null);
  let ahead = await settled();
  for (let run = 0; run < 3; run++) {
    const target = join(dir, `export-${run}.pdf`);
    await app.script(`
      const host = window.__NUVRA_HOST__;
      const body = new Uint8Array(${size});
      body.set([0x25, 0x50, 0x44, 0x46, 0x2d]); // %PDF-
      for (let i = 5; i < body.length; i++) body[i] = (i * 31) & 255;
      const probe = { calls: [], stalls: [], running: true };
      window.__probe = probe;
      // The page's own stalls, timed as gaps of a 5 ms timer: waits the page causes itself.
      let last = performance.now();
      probe.timer = setInterval(() => { const now = performance.now(); if (now - last > 20) probe.stalls.push([Date.now(), now - last]); last = now; }, 5);
      const t0 = Date.now();
      window.__save = host.invoke('save_export_document', body, { headers: { 'X-Export-Filename': 'nuvra-bench.pdf' } })
        .then((value) => ({ value, replyAt: Date.now(), t0 }), (error) => ({ error, replyAt: Date.now(), t0 }));
      (async () => {
        while (probe.running) {
          const at = Date.now(), t = performance.now();
          await host.invoke('get_install_location_status');
          probe.calls.push([at, performance.now() - t]);
        }
      })();
      return true;`);
    const cpuBefore = threadCpuMs(appProcess.pid, appProcess.pid);
    const panel = await waitForNewWindow(windowsOf, before, 20_000, 5);
    const shownAt = Date.now();
    const fromAhead = ahead !== null && visibleWindows(ahead).includes(panel);
    answerWithPath(panel, target);
    const answeredAt = Date.now();
    const saved = await app.script(`return await window.__save;`);
    const cpuMs = threadCpuMs(appProcess.pid, appProcess.pid) - cpuBefore;
    // The next process is started ahead after this panel: the probe runs on until it has settled.
    const next = await settled();
    const settledAt = Date.now();
    const r = {
      ...saved,
      probe: await app.script(`window.__probe.running = false; clearInterval(window.__probe.timer); return window.__probe;`),
    };
    const written = statSync(target).size === size && readFileSync(target).subarray(0, 5).toString() === '%PDF-';
    // The longest call that started in each phase: the body's way in and the panel's
    // construction, the user's turn, the write after the answer, the next process's start.
    const longest = (from, to, list = r.probe.calls) => Math.max(0, ...list.filter(([at]) => at >= from && at < to).map(([, ms]) => ms));
    const phases = {
      toPanel: longest(0, shownAt),
      panelOpen: longest(shownAt, answeredAt),
      write: longest(answeredAt, r.replyAt),
      ahead: next === null ? null : longest(r.replyAt, settledAt),
    };
    ahead = next;
    // When the panel's longest call started (the clock's milliseconds, to set beside a trace of
    // the app's threads), on stderr with the panel's own times.
    const panelLongest = r.probe.calls.filter(([at]) => at >= shownAt && at < answeredAt).sort((a, b) => b[1] - a[1])[0];
    if (panelLongest)
      console.error(
        `export bench: run ${runs.length + 1}: panel shown at ${shownAt}, answered at ${answeredAt}; its longest call started at ${panelLongest[0]} and took ${panelLongest[1].toFixed(0)} ms`,
      );
    const pageStall = longest(0, shownAt, r.probe.stalls);
    runs.push({ ...r, shownAt, answeredAt, cpuMs, written, phases, pageStall, calls: r.probe.calls.length, fromAhead });
    rmSync(target, { force: true });
  }
  for (const [i, r] of runs.entries()) {
    console.log(
      `25 MiB export, run ${i + 1}: result ${JSON.stringify(r.value ?? r.error)}, file intact ${r.written}; ` +
        `invoke -> panel shown ${r.shownAt - r.t0} ms (${r.fromAhead ? 'by the process started ahead' : 'by a process started for it'}), panel answered -> reply ${r.replyAt - r.answeredAt} ms; ` +
        `longest trivial call (${r.calls} calls; budget 50 ms) before the panel ${r.phases.toPanel.toFixed(0)} ms (the page's own longest stall then ${r.pageStall.toFixed(0)} ms), ` +
        `while it is open ${r.phases.panelOpen.toFixed(0)} ms, during the write ${r.phases.write.toFixed(0)} ms` +
        `${r.phases.ahead === null ? '' : `, while the next panel process starts ahead ${r.phases.ahead.toFixed(0)} ms`}; ` +
        `main thread CPU ${r.cpuMs.toFixed(0)} ms`,
    );
  }
  // A 25 MiB body with no panel: the longest trivial call while it is read, parsed and answered.
  for (const kind of ['raw', 'json']) {
    const longest = [];
    for (let run = 0; run < 3; run++) {
      const r = await app.script(`
        const host = window.__NUVRA_HOST__;
        const size = ${size};
        // Built before the probe starts: the figure is the wire's, not the making of the body.
        const raw = ${JSON.stringify(kind)} === 'raw';
        const body = raw ? new Uint8Array(size) : { padding: 'x'.repeat(size) };
        if (!raw) body.padding.charCodeAt(size - 1); // a flat string, not a rope made later
        const send = raw
          ? () => host.invoke('save_export_document', body, { headers: { 'X-Export-Filename': 'nuvra-bench.pdf' } })
          : () => host.invoke('get_install_location_status', body);
        const calls = [];
        let running = true;
        const probe = (async () => {
          while (running) {
            const t = performance.now();
            await host.invoke('get_install_location_status');
            calls.push(performance.now() - t);
          }
        })();
        const t0 = performance.now();
        const result = await send().then((value) => ({ value }), (error) => ({ error }));
        const ms = performance.now() - t0;
        running = false;
        await probe;
        return { ms, calls: calls.length, longest: Math.max(0, ...calls), refused: result.error ?? null };`);
      longest.push(r);
    }
    for (const [i, r] of longest.entries())
      console.log(
        `25 MiB ${kind} body without a panel, run ${i + 1}: answered in ${r.ms.toFixed(0)} ms${r.refused ? ` (${JSON.stringify(r.refused)})` : ''}; ` +
          `longest trivial call meanwhile ${r.longest.toFixed(0)} ms (${r.calls} calls; budget 50 ms)`,
      );
  }
} finally {
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
