// Drives the real GTK save panel of the app with xdotool: waits for the panel's window to
// appear beside the app's own, types a path into its name field and confirms.
import { spawnSync } from 'node:child_process';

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

// Resolves with the id of the first window `list()` gives that is not in `known`.
export async function waitForNewWindow(list, known, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const fresh = list().find((id) => !known.includes(id));
    if (fresh) return fresh;
    await new Promise((r) => setTimeout(r, 100));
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
