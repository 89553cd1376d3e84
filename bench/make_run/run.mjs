// How long `make run` takes from a fresh clone to the printed demo account, and each build
// step's share (the lines make run prints). Prints figures; asserts nothing.
//   node bench/make_run/run.mjs [checkout]   (default: a fresh clone of this checkout's HEAD
//                                             in a temporary folder, removed afterwards)
// Then Ctrl+C as a terminal sends it, and whether anything the run started is left.
// It runs on this machine's network (npm ci needs the registry), so port 8443 must be free;
// `taskset -c 0,1 node bench/make_run/run.mjs` gives the two-core figure, and
// CCACHE_DISABLE=1 keeps a shared compiler cache out of it.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { processesWith } from '../../tests/e2e/lib/leftovers.mjs';
import { portIsFree } from '../../tests/e2e/lib/session.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
if (!(await portIsFree(8443))) {
  console.error('make_run bench: port 8443 is taken here; free it or run where it is free');
  process.exit(1);
}
// The service's state and, without a checkout given, the clone.
const temp = mkdtempSync(join(tmpdir(), 'nuvra-make-run-bench-'));
let checkout = process.argv[2];
if (!checkout) {
  checkout = join(temp, 'clone');
  const cloned = spawnSync('git', ['clone', '-q', root, checkout], { stdio: 'inherit' });
  if (cloned.status !== 0) process.exit(1);
  spawnSync('git', [
    '-C',
    checkout,
    'checkout',
    '-q',
    spawnSync('git', ['-C', root, 'rev-parse', 'HEAD'], { encoding: 'utf8' }).stdout.trim(),
  ]);
}
const mark = `NUVRA_BENCH_MAKE_RUN=${randomUUID()}`;
const env = { ...process.env, [mark.split('=')[0]]: mark.split('=')[1], XDG_DATA_HOME: join(temp, 'data') };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const began = Date.now();
const run = spawn('make', ['run'], { cwd: checkout, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '';
const seen = new Promise((res) => {
  const take = (d) => {
    out += d;
    process.stdout.write(d);
    if (/^ {5}password: /m.test(out)) res(true);
  };
  run.stdout.on('data', take);
  run.stderr.on('data', take);
  run.once('exit', () => res(false));
});
const ended = new Promise((res) => run.once('exit', (code, signal) => res({ code, signal })));
const account = await seen;
const seconds = (Date.now() - began) / 1000;
console.log(
  `\nmake run: ${account ? `the demo account printed after ${seconds.toFixed(0)} s` : `ended after ${seconds.toFixed(0)} s without the account`}`,
);
for (const [, what, s] of out.matchAll(/^run: (.*) … done \((\d+) s/gm)) console.log(`  ${s.padStart(5)} s  ${what}`);
try {
  process.kill(-run.pid, 'SIGINT');
} catch {}
const { code, signal } = await ended;
const left = processesWith(mark);
console.log(`after Ctrl+C: make ended by ${signal ?? `status ${code}`}; ${left.length} of its processes left`);
for (const pid of left) process.kill(pid, 'SIGKILL');
rmSync(temp, { recursive: true, force: true });
