// A private headless Wayland compositor (sway, no outputs but a virtual one, no input
// devices) for whole-program tests: the app reaches it through WAYLAND_DISPLAY; its tree
// (swaymsg -t get_tree) says each window's app_id, title, focus and whether it shows; grim
// takes a picture of its screen. Sway refuses to run as root, so as root it runs as an
// ordinary user of a user namespace of its own (its sockets stay reachable from here).
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { allowedSkip } from './pulse.mjs';

const TOOLS = ['sway', 'swaymsg', 'grim', 'wtype'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function swayMissing() {
  const missing = TOOLS.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
  return missing.length
    ? `${missing.join(', ')} ${missing.length > 1 ? 'are' : 'is'} not installed (Debian 12: apt-get install sway grim wtype)`
    : false;
}

// For `test`'s skip: the reason, when sway is missing and NUVRA_ALLOW_SKIP names "wayland".
export function swaySkip() {
  return allowedSkip(swayMissing(), 'wayland');
}

// Every window (view) of the tree, tiled or floating, with the workspace it is on.
function views(node, workspace = null, out = []) {
  const here = node.type === 'workspace' ? node.name : workspace;
  if ((node.type === 'con' || node.type === 'floating_con') && (node.app_id !== undefined || node.shell))
    out.push({ ...node, workspace: here });
  for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) views(child, here, out);
  return out;
}

export class Sway {
  static async start({ timeoutMs = 30_000 } = {}) {
    const missing = swayMissing();
    if (missing) throw new Error(`${missing}; set NUVRA_ALLOW_SKIP=wayland to skip this journey on purpose`);
    const s = new Sway();
    s.dir = mkdtempSync(join(tmpdir(), 'nuvra-e2e-sway-'));
    chmodSync(s.dir, 0o700);
    const config = join(s.dir, 'config');
    // A window that asks to come forward with a valid launching token gets the focus (sway's
    // default only marks it urgent).
    writeFileSync(config, 'output HEADLESS-1 resolution 1600x1000\nfocus_on_window_activation focus\n');
    const env = {
      PATH: process.env.PATH,
      HOME: s.dir,
      XDG_RUNTIME_DIR: s.dir,
      WLR_BACKENDS: 'headless',
      WLR_LIBINPUT_NO_DEVICES: '1',
      WLR_RENDERER: 'pixman',
    };
    const asUser = process.getuid() === 0 ? ['unshare', '--user', '--map-user=1000', '--map-group=1000'] : [];
    const [command, ...args] = [...asUser, 'sway', '-c', config];
    s.log = '';
    s.process = spawn(command, args, { env, cwd: s.dir, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    s.process.stdout.on('data', (d) => (s.log += d));
    s.process.stderr.on('data', (d) => (s.log += d));
    s.exited = new Promise((r) => s.process.on('exit', (code, signal) => r(signal ?? code)));
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const ipc = readdirSync(s.dir).find((f) => f.startsWith('sway-ipc.') && f.endsWith('.sock'));
      if (ipc && existsSync(join(s.dir, 'wayland-1'))) {
        s.ipc = join(s.dir, ipc);
        if (s.msg(['-t', 'get_version']).status === 0) break;
      }
      if (s.process.exitCode !== null || Date.now() > deadline) {
        await s.stop();
        throw new Error(`sway did not start:\n${s.log}`);
      }
      await sleep(50);
    }
    s.display = join(s.dir, 'wayland-1');
    return s;
  }

  msg(args) {
    return spawnSync('swaymsg', ['-s', this.ipc, ...args], { encoding: 'utf8', timeout: 10_000 });
  }

  // A sway command (swaymsg's syntax); throws when sway refuses it.
  command(text) {
    const r = this.msg([text]);
    if (r.status !== 0) throw new Error(`swaymsg ${text}: ${r.stdout}${r.stderr}`);
  }

  views() {
    const r = this.msg(['-r', '-t', 'get_tree']);
    if (r.status !== 0) throw new Error(`swaymsg get_tree: ${r.stderr}`);
    return views(JSON.parse(r.stdout));
  }

  // Resolves with the first view `match` accepts, looking until it comes.
  async waitForView(match, what, timeoutMs = 60_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.views().find(match);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`${what}: not seen in sway's tree ${JSON.stringify(this.views().map(brief))}`);
      await sleep(100);
    }
  }

  // The picture of the whole screen, as a PNG file.
  screenshot(path) {
    const r = spawnSync('grim', [path], { env: { ...process.env, WAYLAND_DISPLAY: this.display }, encoding: 'utf8', timeout: 20_000 });
    if (r.status !== 0) throw new Error(`grim: ${r.stderr}`);
  }

  // What a Wayland client started by the test needs (the X display stays, as on a desktop
  // session where both are set: GTK picks Wayland).
  clientEnv() {
    return { WAYLAND_DISPLAY: this.display };
  }

  async stop() {
    if (this.process && this.process.exitCode === null) {
      try {
        process.kill(-this.process.pid, 'SIGTERM');
      } catch {}
      await Promise.race([this.exited, sleep(5000)]);
      try {
        process.kill(-this.process.pid, 'SIGKILL');
      } catch {}
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// One line per view, for failure messages.
export const brief = (v) => ({
  id: v.id,
  app_id: v.app_id,
  name: v.name,
  pid: v.pid,
  type: v.type,
  focused: v.focused,
  visible: v.visible,
});
