// Runs every *.test.mjs here and ends with "TALLY <passed> <failed>".
// node run.mjs [part of a file name…] runs only the files whose names contain one of them.
//
// Files run NUVRA_E2E_JOBS at a time (2 unless told), each in a world of its own: network,
// process and mount namespaces (so each may take port 8443 and nothing it starts outlives
// it), its own X display and session bus (so one file's windows, focus and keys never meet
// another's). The files that load the machine on purpose run alone. Where namespaces are
// not allowed the files run one at a time on this machine's loopback, as before.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { boundedRun } from './lib/bounded_run.mjs';
import { namespacesAllowed } from './lib/private_network.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const RUN_ONE = join(here, 'lib/run_one.mjs');
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs') && (!only.length || only.some((o) => f.includes(o))))
  .sort()
  .map((f) => join(here, f));
// Busy processes, slow fsyncs or long soaks: what runs beside them would measure their load.
const ALONE = /(^capture_load|_soak)\.test\.mjs$/;
const isolated = namespacesAllowed();
const jobs = isolated ? Math.max(1, Number(process.env.NUVRA_E2E_JOBS) || 2) : 1;
// A file that hangs past every test's own time-out is ended with all it started: 20 minutes
// on an idle machine, stretched by the machine's load (lib/bounded_run.mjs), longer than any
// file's private network is given.
const FILE_TIMEOUT_MS = 20 * 60_000;

// X display numbers taken by this run; other runs on the machine (xvfb-run -a) start at 99.
const displays = new Set();
// A server another run started may keep its lock and socket files in a /tmp of its own, where
// they cannot be seen from here; its abstract socket is in this machine's table all the same
// (a display taken that way made every file's Xvfb fail to start).
function abstractDisplays() {
  try {
    return new Set([...readFileSync('/proc/net/unix', 'utf8').matchAll(/@\/tmp\/\.X11-unix\/X(\d+)/g)].map((m) => Number(m[1])));
  } catch {
    return new Set();
  }
}
function freeDisplay() {
  const elsewhere = abstractDisplays();
  for (let n = 140; ; n += 1) {
    if (!displays.has(n) && !elsewhere.has(n) && !existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
}

function runFile(file) {
  const display = freeDisplay();
  displays.add(display);
  // The display outside the namespaces (its server does not start inside one), reached
  // through its socket file; the session bus inside.
  const node = ['dbus-run-session', '--', process.execPath, RUN_ONE, file];
  const world = isolated
    ? // A default route through loopback too: a page that records refuses to start offline.
      [
        'unshare',
        '--user',
        '--map-root-user',
        '--net',
        '--pid',
        '--fork',
        '--kill-child',
        '--mount-proc',
        'sh',
        '-c',
        'ip link set lo up && ip route add default dev lo && exec "$@"',
        'sh',
        ...node,
      ]
    : node;
  const [command, ...args] = ['xvfb-run', '-n', String(display), '-s', '-screen 0 1920x1080x24', ...world];
  // Past its limit the file's process group goes: the display, and the namespace whose first
  // process takes every other with it.
  return boundedRun(command, args, { limitMs: FILE_TIMEOUT_MS, label: `run.mjs: ${basename(file)}` }).then(
    ({ code, signal, output, seconds }) => {
      displays.delete(display);
      const line = [...output.matchAll(/^FILE-TALLY (\d+) (\d+)$/gm)].at(-1);
      // A file that ends without its tally (it crashed, or could not start) counts as one failure.
      const tally = line ? { passed: Number(line[1]), failed: Number(line[2]) } : { passed: 0, failed: 1 };
      const failures = [...output.matchAll(/^FILE-FAILED (.*)$/gm)].map((m) => m[1]);
      if (!line) {
        output += `\nrun.mjs: ${basename(file)} ended (${signal ?? code}) without its tally\n`;
        failures.push(`ended (${signal ?? code}) without its tally`);
      }
      return { file, output, failures, seconds, ...tally };
    },
  );
}

let passed = 0;
let failed = 0;
const times = [];
function report(result) {
  // Each file's output whole, as it ends, so that files running side by side do not mix
  // (less the bus's word on each orphan it reaps as the namespace's first process).
  process.stdout.write(
    `\n# ${basename(result.file)} (${result.seconds.toFixed(0)} s)\n${result.output.replace(/^(FILE-TALLY .*|FILE-FAILED .*|dbus-run-session: ignoring unknown child process \d+)\n?/gm, '')}`,
  );
  passed += result.passed;
  failed += result.failed;
  times.push(result);
}

// The longest files first, by what each took last time here (in the build folder), so that no
// long one starts last while the other job slots stand idle; new files, as on a fresh clone,
// come after those in name order.
const TIMES_FILE = join(here, '../..', process.env.BUILD || 'build', 'e2e-file-seconds.json');
let lastTimes = {};
try {
  lastTimes = JSON.parse(readFileSync(TIMES_FILE, 'utf8'));
} catch {}
const lastSeconds = (f) => lastTimes[basename(f)] ?? -1;
const shared = files.filter((f) => !ALONE.test(basename(f))).sort((a, b) => lastSeconds(b) - lastSeconds(a));
const alone = files.filter((f) => ALONE.test(basename(f)));
let next = 0;
await Promise.all(
  Array.from({ length: Math.min(jobs, shared.length) }, async () => {
    while (next < shared.length) report(await runFile(shared[next++]));
  }),
);
for (const file of alone) report(await runFile(file));

console.log(`\n# time per file (${jobs} at a time)`);
for (const t of times.sort((a, b) => b.seconds - a.seconds)) console.log(`#   ${t.seconds.toFixed(0).padStart(5)} s  ${basename(t.file)}`);
try {
  writeFileSync(
    TIMES_FILE,
    `${JSON.stringify({ ...lastTimes, ...Object.fromEntries(times.map((t) => [basename(t.file), Math.round(t.seconds)])) }, null, 2)}\n`,
  );
} catch {}
// What failed, last, where the tail of the run's output shows it.
const failedFiles = times.filter((t) => t.failures.length);
if (failedFiles.length) {
  console.log('\n# what failed');
  for (const t of failedFiles) for (const f of t.failures) console.log(`#   ${basename(t.file)}: ${f}`);
}
console.log(`TALLY ${passed} ${failed}`);
process.exitCode = failed ? 1 : 0;
