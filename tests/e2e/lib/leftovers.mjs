// Processes a test's app left behind: anything still running with the app's private home
// in its environment (the app itself, its web processes, a browser it launched), whatever
// its process group. Each is killed; the caller reports them, so the test that leaked them
// fails and later ones start clean.
import { readdirSync, readFileSync } from 'node:fs';

function describe(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ') || `pid ${pid}`;
  } catch {
    return `pid ${pid}`;
  }
}

// The live processes whose environment holds `marker` (a NAME=value entry, exactly).
export function processesWith(marker) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${entry}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (environ.split('\0').includes(marker)) found.push(Number(entry));
  }
  return found;
}

// Kills what still runs with `marker` after `graceMs` and returns a description of each.
export async function killLeftovers(marker, graceMs = 2000) {
  const deadline = Date.now() + graceMs;
  let pids = processesWith(marker);
  while (pids.length && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
    pids = processesWith(marker);
  }
  const left = pids.map((pid) => `${pid} ${describe(pid)}`);
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  return left;
}
