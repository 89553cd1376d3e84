// Start-up benchmark (prints figures; asserts nothing): exec → window mapped, exec → setup
// hook done, and the idle memory of the app and its web-view processes: resident (RSS),
// proportional (PSS: shared pages split between their users) and private, with the share
// of the display stack (Mesa's GL drivers and LLVM, which llvmpipe under Xvfb loads) named.
// Run under a display: scripts/with-test-env node bench/startup/run.mjs [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mb, memoryByRole } from '../lib/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = process.env.NUVRA_BINARY || join(root, process.env.BUILD || 'build', 'nuvra-desktop');
const runs = Number(process.argv[2] || 5);

function once() {
  return new Promise((res, rej) => {
    const home = mkdtempSync(join(tmpdir(), 'nuvra-bench-'));
    const t0 = Date.now();
    const child = spawn(binary, [], {
      env: { ...process.env, NUVRA_STARTUP_TRACE: '1', XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: home },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const marks = {};
    let buf = '';
    child.stderr.on('data', (d) => {
      buf += d;
      for (const m of buf.matchAll(/startup: (\S+) (\d+)/g)) marks[m[1]] = Number(m[2]) - t0;
      if (marks['setup-hook-done'] !== undefined && !child.idleTimer) {
        child.idleTimer = setTimeout(() => {
          const roles = memoryByRole(child.pid, { displayStack: true, app: basename(binary) });
          child.kill('SIGKILL');
          rmSync(home, { recursive: true, force: true });
          res({ ...marks, roles });
        }, 3000);
      }
    });
    child.on('exit', (code) => {
      if (!child.idleTimer) rej(new Error('exited early: ' + code + buf));
    });
  });
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mark = (k) => median(results.map((r) => r[k]));
const figure = (role, pick) => median(results.map((r) => (r.roles[role] ? pick(r.roles[role]) : 0)));
console.log(`runs: ${runs}`);
console.log(`exec -> window mapped:   median ${mark('window-mapped')} ms (budget 1000 ms)`);
console.log(`exec -> setup hook done: median ${mark('setup-hook-done')} ms`);
console.log('idle memory, median MB:          RSS     PSS  private   anon | display stack: RSS     PSS  private');
const pad = (text, n) => String(text).padStart(n);
for (const [role, label] of [
  ['app', `app (${basename(binary)})`],
  ['web', 'web process'],
  ['network', 'network process'],
]) {
  const count = figure(role, (m) => m.processes);
  if (!count) continue;
  const cols = ['rss', 'pss', 'private', 'anonymous'].map((k) => pad(mb(figure(role, (m) => m[k])), k === 'private' ? 8 : 7));
  const display = ['rss', 'pss', 'private'].map((k) => pad(mb(figure(role, (m) => m.display[k])), k === 'private' ? 8 : 7));
  console.log(`  ${(label + (count > 1 ? ` ×${count}` : '')).padEnd(30)} ${cols.join('')} |                ${display.join('')}`);
}
const own = (role, k) => figure(role, (m) => m[k] - m.display[k]);
console.log(
  `idle RSS, app process:   median ${mb(figure('app', (m) => m.rss))} MB (budget 120 MB); without the display stack ${mb(own('app', 'rss'))} MB`,
);
console.log(
  `idle PSS, app and web processes without the display stack: ${mb(own('app', 'pss') + own('web', 'pss') + own('network', 'pss'))} MB`,
);
console.log(
  '  (display stack: Mesa GL drivers and LLVM mappings; the anonymous memory they allocate is not attributable and stays in the app figures)',
);
