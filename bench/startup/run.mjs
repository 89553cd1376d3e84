// Start-up benchmark (prints figures; asserts nothing): exec → window mapped, exec → setup
// hook done, and idle resident memory of the app and its web-view processes.
// Run under a display: scripts/with-test-env node bench/startup/run.mjs [runs]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, process.env.BUILD || 'build', 'nuvra-desktop');
const runs = Number(process.argv[2] || 5);

function rssKb(pid, field = 'VmRSS') {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(field + ':\\s+(\\d+)'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...children(Number(entry)));
    } catch {}
  }
  return out;
}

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
          const app = rssKb(child.pid);
          const anon = rssKb(child.pid, 'RssAnon');
          const helpers = children(child.pid).reduce((sum, p) => sum + rssKb(p), 0);
          child.kill('SIGKILL');
          rmSync(home, { recursive: true, force: true });
          res({ ...marks, appRssMb: app / 1024, appAnonMb: anon / 1024, webRssMb: helpers / 1024 });
        }, 3000);
      }
    });
    child.on('exit', (code) => { if (!child.idleTimer) rej(new Error('exited early: ' + code + buf)); });
  });
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
const median = (k) => results.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
console.log(`runs: ${runs}`);
console.log(`exec -> window mapped:   median ${median('window-mapped')} ms (budget 1000 ms)`);
console.log(`exec -> setup hook done: median ${median('setup-hook-done')} ms`);
console.log(`idle RSS, app process:   median ${median('appRssMb').toFixed(1)} MB (budget 120 MB)`);
console.log(`  of which private (anon): ${median('appAnonMb').toFixed(1)} MB; the rest is shared library pages`);
console.log(`idle RSS, web processes: median ${median('webRssMb').toFixed(1)} MB`);
