// Runs a command in a process group of its own, collects what it prints, and ends the whole
// group when it runs past a limit that stretches with the machine's load.
import { spawn } from 'node:child_process';
import { availableParallelism, loadavg } from 'node:os';
import { processesWith } from './leftovers.mjs';

// How many times slower than on an idle machine a process runs now: the one-minute load over
// the cores this process may use (taskset counts), never below 1. Capped, so that a run that
// truly hangs is still ended in a bounded time.
export const MAX_LOAD_FACTOR = 8;
export function loadFactor() {
  return Math.min(MAX_LOAD_FACTOR, Math.max(1, loadavg()[0] / availableParallelism()));
}

// Calls onExpire({ wallMs }) once `limitMs` of idle-machine time has passed: each wall second
// counts for 1 / loadFactor() of a second, read again every tick, so a run that gets a third of
// its share of the machine gets three times as long. cancel() stops it.
export function loadScaledTimeout(limitMs, onExpire, { tickMs = 1000 } = {}) {
  const began = Date.now();
  let last = began;
  let used = 0;
  const timer = setInterval(
    () => {
      const now = Date.now();
      used += (now - last) / loadFactor();
      last = now;
      if (used < limitMs) return;
      clearInterval(timer);
      onExpire({ wallMs: now - began });
    },
    Math.min(tickMs, limitMs),
  );
  return { cancel: () => clearInterval(timer) };
}

// Asks `probe` (which may be async) every `stepMs` until it gives a truthy value, which it
// resolves to; after `limitMs` of idle-machine time (as loadScaledTimeout counts it) resolves
// to undefined.
export async function waitUntil(probe, limitMs, { stepMs = 100 } = {}) {
  let last = Date.now();
  let used = 0;
  for (;;) {
    const value = await probe();
    if (value) return value;
    const now = Date.now();
    used += (now - last) / loadFactor();
    last = now;
    if (used >= limitMs) return undefined;
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

// Once the command has exited, its output ends when the last process that holds its pipes
// does; one that escaped the group would hold them for good, so this long after the exit
// (idle-machine time) the pipes are closed from this side.
const DRAIN_AFTER_EXIT_MS = 10_000;

// Resolves { code, signal, output, timedOut, seconds } once the command has ended and its
// output is read. On `limitMs` (idle-machine time, see loadScaledTimeout) its group is killed
// with SIGKILL and `label` plus the wall time is added to the output, after whatever it had
// printed so far. marker: a NAME=value entry put in the command's environment; whatever still
// carries it, in any process group, is killed on the limit and once the command has exited.
export function boundedRun(command, args, { env = process.env, limitMs, label = command, prefix = '', marker } = {}) {
  const began = Date.now();
  const killMarked = () => {
    if (!marker) return;
    for (const pid of processesWith(marker)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  };
  return new Promise((res) => {
    const [name, ...value] = marker ? marker.split('=') : [];
    const child = spawn(command, args, {
      env: marker ? { ...env, [name]: value.join('=') } : env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    let output = prefix;
    const take = (d) => {
      output += d;
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    let timedOut = false;
    let exited = false;
    let ended = null;
    const limit = loadScaledTimeout(limitMs, ({ wallMs }) => {
      if (exited) return;
      timedOut = true;
      output += `\n${label} still ran after ${(wallMs / 1000).toFixed(0)} s (a limit of ${(limitMs / 1000).toFixed(0)} s on an idle machine, stretched by its load); ended with all it started\n`;
      // Not reaped yet (no 'exit' seen), so the group's number is still this one's.
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      killMarked();
    });
    let drain = null;
    child.on('exit', (code, signal) => {
      exited = true;
      ended = { code, signal };
      limit.cancel();
      killMarked();
      drain = loadScaledTimeout(DRAIN_AFTER_EXIT_MS, () => {
        output += `\n${label}: its output was still open ${DRAIN_AFTER_EXIT_MS / 1000} s after it exited (a process it started holds it); closed\n`;
        child.stdout.destroy();
        child.stderr.destroy();
        finish();
      });
    });
    let finished = false;
    function finish() {
      if (finished) return;
      finished = true;
      drain?.cancel();
      res({ ...ended, output, timedOut, seconds: (Date.now() - began) / 1000 });
    }
    child.on('close', (code, signal) => {
      ended ??= { code, signal };
      finish();
    });
    child.on('error', (error) => {
      output += `\n${label}: ${error.message}\n`;
      ended = { code: null, signal: null };
      limit.cancel();
      finish();
    });
  });
}
