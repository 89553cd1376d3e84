// Starts the real executable directly (no driver), so its exit status and signals are
// the test's. The page is driven by NUVRA_TEST_PAGE_SCRIPT and reports through the
// test namespace's `note` hook, whose texts arrive on stderr as "note: <text>".
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary } from './app.mjs';
import { killLeftovers } from './leftovers.mjs';

export const note = (text) => `window.__NUVRA_HOST__.invoke('plugin:nuvra-test|note', { text: ${JSON.stringify(text)} })`;

export class DirectApp {
  constructor({ script = '', env = {}, home, executable = binary } = {}) {
    this.home = home || mkdtempSync(join(tmpdir(), 'nuvra-direct-'));
    mkdirSync(join(this.home, 'data'), { recursive: true });
    this.env = {
      ...process.env,
      NUVRA_TEST_HOOKS: '1',
      NUVRA_TEST_PAGE_SCRIPT: script,
      NUVRA_TEST_NOTES: join(this.home, 'notes.txt'),
      NUVRA_E2E_HOME: this.home,
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: this.home,
      // glibc writes its fatal messages (a corrupted heap, a failed check) to the terminal
      // unless told otherwise; here there is none, so they would be lost.
      LIBC_FATAL_STDERR_: '1',
      ...env,
    };
    this.stderr = '';
    // Its own process group, so kill() also ends the web processes it started.
    this.child = spawn(executable, [], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    // After the exit, what the app wrote last may still be in the pipe: wait for the pipe to
    // close (its web processes hold it too, so not for ever).
    const closed = new Promise((res) => this.child.on('close', res));
    this.exited = new Promise((res) =>
      this.child.on('exit', (code, signal) => {
        Promise.race([closed, new Promise((r) => setTimeout(r, 1000))]).then(() => res({ code, signal }));
      }),
    );
  }

  // The pids of this app's processes whose command name starts with `comm` (WebKit's web
  // and network processes run as children of the app).
  descendants(comm) {
    const parents = new Map();
    for (const entry of readdirSync('/proc')) {
      if (!/^[0-9]+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        const close = stat.lastIndexOf(')');
        const name = stat.slice(stat.indexOf('(') + 1, close);
        const ppid = Number(stat.slice(close + 2).split(' ')[1]);
        parents.set(Number(entry), { ppid, name });
      } catch {}
    }
    const mine = (pid) => {
      for (let p = pid, hops = 0; p > 1 && hops < 10; hops += 1) {
        p = parents.get(p)?.ppid;
        if (p === this.child.pid) return true;
      }
      return false;
    };
    return [...parents].filter(([pid, { name }]) => name.startsWith(comm) && mine(pid)).map(([pid]) => pid);
  }

  // The visible X window of this app, for xdotool.
  windowId() {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(this.child.pid)], { encoding: 'utf8' });
    if (r.error) throw new Error(`xdotool is needed: ${r.error.message}`);
    const ids = r.stdout.trim().split('\n').filter(Boolean);
    if (!ids.length) throw new Error('no visible window of the app');
    return ids[ids.length - 1];
  }

  // Types `combo` (xdotool's form, e.g. "ctrl+q") into this app's focused window as real
  // key presses. The keys are released afterwards whatever happened: a key left pressed
  // would repeat into every window opened later in this display.
  pressKeys(combo) {
    const id = this.windowId();
    try {
      const focus = spawnSync('xdotool', ['windowfocus', '--sync', id], { encoding: 'utf8', timeout: 5000 });
      if (focus.status !== 0) throw new Error(`xdotool windowfocus: ${focus.stderr || focus.error}`);
      const key = spawnSync('xdotool', ['key', combo], { encoding: 'utf8', timeout: 5000 });
      if (key.status !== 0) throw new Error(`xdotool key ${combo}: ${key.stderr || key.error}`);
    } finally {
      spawnSync('xdotool', ['keyup', ...combo.split('+')], { timeout: 5000 });
    }
  }

  // Clicks the left button at (x, y) of this app's window; the button is released
  // afterwards whatever happened, as keys are above.
  click(x, y) {
    const id = this.windowId();
    try {
      const r = spawnSync('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1'], {
        encoding: 'utf8',
        timeout: 5000,
      });
      if (r.status !== 0) throw new Error(`xdotool click: ${r.stderr || r.error}`);
    } finally {
      spawnSync('xdotool', ['mouseup', '1'], { timeout: 5000 });
    }
  }

  notes() {
    return [...this.stderr.matchAll(/^note: (.*)$/gm)].map((m) => m[1]);
  }

  async waitForNote(text, timeoutMs = 20_000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.notes().includes(text)) return;
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(
      `no note "${text}" (exit ${this.child.exitCode}, signal ${this.child.signalCode}); stderr:\n${this.stderr.slice(-2000)}`,
    );
  }

  // The exit status, or null when it still runs after timeoutMs.
  async exitWithin(timeoutMs) {
    return Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), timeoutMs))]);
  }

  async kill() {
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {}
    await this.exited;
    const left = await killLeftovers(`NUVRA_E2E_HOME=${this.home}`);
    rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    if (left.length) process.stderr.write(`killed processes the app left running after the test:\n${left.join('\n')}\n`);
  }
}
