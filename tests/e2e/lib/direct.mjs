// Starts the real executable directly (no driver), so its exit status and signals are
// the test's. The page is driven by NUVRA_TEST_PAGE_SCRIPT and reports through the
// test namespace's `note` hook, whose texts arrive on stderr as "note: <text>".
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary } from './app.mjs';

export const note = (text) => `window.__NUVRA_HOST__.invoke('plugin:nuvra-test|note', { text: ${JSON.stringify(text)} })`;

export class DirectApp {
  constructor({ script = '', env = {}, home } = {}) {
    this.home = home || mkdtempSync(join(tmpdir(), 'nuvra-direct-'));
    mkdirSync(join(this.home, 'data'), { recursive: true });
    this.env = {
      ...process.env,
      NUVRA_TEST_HOOKS: '1',
      NUVRA_TEST_PAGE_SCRIPT: script,
      NUVRA_TEST_NOTES: join(this.home, 'notes.txt'),
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: this.home,
      ...env,
    };
    this.stderr = '';
    // Its own process group, so kill() also ends the web processes it started.
    this.child = spawn(binary, [], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((res) => this.child.on('exit', (code, signal) => res({ code, signal })));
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
    throw new Error(`no note "${text}"; stderr:\n${this.stderr.slice(-2000)}`);
  }

  // The exit status, or null when it still runs after timeoutMs.
  async exitWithin(timeoutMs) {
    return Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), timeoutMs))]);
  }

  async kill() {
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch {}
    await this.exited;
    await new Promise((r) => setTimeout(r, 200));
    rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}
