// What the display server does for a run: its CPU (the X server under DISPLAY, found in /proc;
// the run must see the server's process, so benches that read it keep this machine's process
// namespace) and what reaches its screen from the app's window (X DAMAGE updates).
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { processCpuMs } from './processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The X server's process for DISPLAY (":99" → the Xvfb or Xorg started with ":99"), or null.
export function displayServerPid(display = process.env.DISPLAY) {
  if (!display) return null;
  const number = display.replace(/^[^:]*:/, '').replace(/\..*$/, '');
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const name = args[0].split('/').pop();
    if (/^(Xvfb|Xorg|X|Xwayland)$/.test(name) && args.includes(`:${number}`)) return Number(entry);
  }
  return null;
}

// CPU ms of the X server so far (null when it cannot be seen from here).
export const displayServerCpuMs = (pid) => (pid === null ? null : processCpuMs(pid));

// Counts the window's screen updates until stop(): read() resolves { updates, rectangles, pixels }.
export class DamageCounter {
  static start(windowId) {
    const counter = new DamageCounter();
    counter.child = spawn('python3', [join(here, 'xdamage_count.py'), String(windowId)], { stdio: ['pipe', 'pipe', 'pipe'] });
    counter.lines = [];
    counter.waiting = [];
    let buffer = '';
    counter.child.stdout.on('data', (d) => {
      buffer += d;
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        const [updates, rectangles, pixels] = buffer.slice(0, at).split(' ').map(Number);
        buffer = buffer.slice(at + 1);
        counter.waiting.shift()?.({ updates, rectangles, pixels });
      }
    });
    counter.error = '';
    counter.child.stderr.on('data', (d) => (counter.error += d));
    return new Promise((res, rej) => {
      counter.waiting.push(() => res(counter));
      counter.child.once('exit', (code) => rej(new Error(`the damage counter ended (${code}): ${counter.error}`)));
    });
  }

  read() {
    return new Promise((res) => {
      this.waiting.push(res);
      this.child.stdin.write('\n');
    });
  }

  stop() {
    this.child.stdin.end();
  }
}
