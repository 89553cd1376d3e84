// Drives the real GTK save panel of the app with xdotool: waits for the panel's window to
// appear beside the app's own, types a path into its name field and confirms; finds the
// panel process the app starts ahead of the request.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { processesWith } from './leftovers.mjs';

function xdotool(args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10_000 });
  if (r.error) throw new Error(`xdotool is needed: ${r.error.message}`);
  return r;
}

// The visible X windows of the process.
export function visibleWindows(pid) {
  const r = xdotool(['search', '--onlyvisible', '--pid', String(pid)]);
  return r.stdout.split('\n').filter(Boolean);
}

// Resolves with the id of the first window `list()` gives that is not in `known`, looking
// every `everyMs`.
export async function waitForNewWindow(list, known, timeoutMs = 90_000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const fresh = list().find((id) => !known.includes(id));
    if (fresh) return fresh;
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error('no new window appeared');
}

// Keys go to the window (focused first); every key is released whatever happens.
export function keys(id, ...combos) {
  for (const combo of combos) {
    try {
      const focus = xdotool(['windowfocus', '--sync', id]);
      if (focus.status !== 0) throw new Error(`xdotool windowfocus: ${focus.stderr}`);
      const key = xdotool(['key', '--clearmodifiers', combo]);
      if (key.status !== 0) throw new Error(`xdotool key ${combo}: ${key.stderr}`);
    } finally {
      xdotool(['keyup', ...combo.split('+')]);
    }
  }
}

export function type(id, text) {
  const focus = xdotool(['windowfocus', '--sync', id]);
  if (focus.status !== 0) throw new Error(`xdotool windowfocus: ${focus.stderr}`);
  const r = xdotool(['type', '--delay', '5', text]);
  if (r.status !== 0) throw new Error(`xdotool type: ${r.stderr}`);
}

// In the open panel `id`: replaces the proposed name with `path` and presses Return.
export function answerWithPath(id, path) {
  keys(id, 'ctrl+a');
  type(id, path);
  keys(id, 'Return');
}

const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
  } catch {
    return [];
  }
};
const cpuTicks = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
};

// The app's save-panel processes (the one started ahead, or one showing a panel).
export function panelProcesses(home) {
  return processesWith(`NUVRA_E2E_HOME=${home}`).filter((pid) => cmdline(pid)[1] === '--save-panel');
}

// The pid of the panel process the app started ahead, once there is one (not one of `except`).
export async function waitForPanelProcess(home, timeoutMs = 60_000, except = []) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const [pid] = panelProcesses(home).filter((p) => !except.includes(p));
    if (pid) return pid;
    if (Date.now() > deadline) throw new Error('no save-panel process was started ahead');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The same, once it has finished starting: asleep and using no CPU over `settledMs`.
export async function waitForPanelReady(home, { settledMs = 500, timeoutMs = 60_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let pid = await waitForPanelProcess(home, timeoutMs);
  let last = cpuTicks(pid),
    since = Date.now();
  for (;;) {
    await new Promise((r) => setTimeout(r, 100));
    const now = cpuTicks(pid);
    if (!now) {
      pid = await waitForPanelProcess(home, Math.max(0, deadline - Date.now()));
      last = cpuTicks(pid);
      since = Date.now();
      continue;
    }
    if (now.state !== 'S' || now.ticks !== last?.ticks) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= settledMs) return pid;
    if (Date.now() > deadline) throw new Error('the save-panel process started ahead did not settle');
  }
}
