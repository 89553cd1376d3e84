// A screen reader's ear on the desktop's accessibility bus: lib/atspi_events.py (python3's
// Atspi bindings) listening beside the app on the same session bus and display. The bus
// itself (at-spi-bus-launcher and its registry) starts on demand through that session bus.
import { spawn, spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { until } from './service.mjs';

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), 'atspi_events.py');
const PYTHON = '/usr/bin/python3'; // the system's, where Debian installs the Atspi bindings

/** Why the listener cannot run here, or null. */
export function atspiMissing() {
  const probe = spawnSync(PYTHON, ['-c', 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi']);
  return probe.status === 0 ? null : 'python3 with the Atspi bindings (python3-gi, gir1.2-atspi-2.0) is missing';
}

export class AtspiListener {
  /** Starts listening on the session bus of `env` (DBUS_SESSION_BUS_ADDRESS) and waits until it listens. */
  static async start(env = {}) {
    const listener = new AtspiListener();
    listener.events = [];
    listener.apps = [];
    listener.stderr = '';
    listener.child = spawn(PYTHON, [SCRIPT], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    listener.child.stderr.on('data', (d) => (listener.stderr += d));
    let ready = false;
    createInterface({ input: listener.child.stdout }).on('line', (line) => {
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (event.ready) ready = true;
      else if (event.apps) listener.apps.push(event.apps);
      else listener.events.push(event);
    });
    listener.exited = new Promise((r) => listener.child.once('exit', r));
    await until('the AT-SPI listener ready', () => ready || listener.child.exitCode !== null, 30_000, 100);
    if (!ready) throw new Error(`the AT-SPI listener ended: ${listener.stderr}`);
    return listener;
  }

  /** The events from `from` on that carry `text` in what they bring or in their source's name. */
  carrying(text, from = 0) {
    return this.events.slice(from).filter((e) => e.data?.includes(text) || e.name?.includes(text));
  }

  /** Waits for an event of `type` carrying `text` after index `from`; resolves with all that carry it. */
  async waitFor(type, text, from = 0, timeoutMs = 30_000) {
    await until(`${type} carrying "${text}"`, () => this.carrying(text, from).some((e) => e.type === type), timeoutMs, 100);
    return this.carrying(text, from);
  }

  /** The names of the applications on the bus now. */
  async applications() {
    const answers = this.apps.length;
    this.child.stdin.write('apps\n');
    await until('the applications on the bus', () => this.apps.length > answers, 10_000, 50);
    return this.apps[answers];
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}
