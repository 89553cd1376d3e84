// A headless Wayland compositor for a bench: sway on wlroots' headless backend with its
// software renderer (pixman), no input devices and no Xwayland, in a runtime folder of its
// own. sway refuses to run as root, so as root it runs as the unprivileged "nobody", started
// outside the bench's own network (whose user namespace maps root alone); its folder and
// sockets are opened to everyone, so the run inside reaches them (`describe()` there,
// `HeadlessSway.attach` inside). `env` is what a client needs
// (WAYLAND_DISPLAY as an absolute path, GDK_BACKEND=wayland, no DISPLAY to fall back on);
// `run(...)` sends it a command (swaymsg); `pid` is the compositor's process, whose CPU counts
// as the display server's.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sleep } from './bench_run.mjs';

const NOBODY = 65534;

export const swayAvailable = () => spawnSync('sway', ['--version'], { stdio: 'ignore' }).status === 0;

export class HeadlessSway {
  static async start({ width = 1920, height = 1080 } = {}) {
    const sway = new HeadlessSway();
    sway.dir = mkdtempSync(join(tmpdir(), 'nuvra-sway-'));
    writeFileSync(
      join(sway.dir, 'config'),
      [
        'xwayland disable',
        `output HEADLESS-1 resolution ${width}x${height} position 0,0`,
        'default_border none',
        'focus_follows_mouse no',
        // Windows keep the size they ask for (as under the X server without a window manager)
        // instead of being tiled to the whole output.
        'for_window [app_id=".*"] floating enable',
        '',
      ].join('\n'),
    );
    const asRoot = process.getuid?.() === 0;
    if (asRoot) chownSync(sway.dir, NOBODY, NOBODY);
    const env = {
      ...process.env,
      XDG_RUNTIME_DIR: sway.dir,
      WLR_BACKENDS: 'headless',
      WLR_LIBINPUT_NO_DEVICES: '1',
      WLR_RENDERER: 'pixman',
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const command = asRoot
      ? ['setpriv', ['--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', 'sway', '-c', join(sway.dir, 'config')]]
      : ['sway', ['-c', join(sway.dir, 'config')]];
    sway.log = '';
    sway.child = spawn(command[0], command[1], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    sway.child.stderr.on('data', (d) => (sway.log = (sway.log + d).slice(-4000)));
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      const names = existsSync(sway.dir) ? readdirSync(sway.dir) : [];
      const display = names.find((n) => /^wayland-\d+$/.test(n));
      const ipc = names.find((n) => n.startsWith('sway-ipc.'));
      if (display && ipc) {
        sway.display = join(sway.dir, display);
        sway.ipc = join(sway.dir, ipc);
        if (sway.run('-t', 'get_outputs') !== null) {
          chmodSync(sway.dir, 0o755);
          chmodSync(sway.display, 0o777);
          chmodSync(sway.ipc, 0o777);
          sway.ownPid = sway.child.pid;
          sway.env = HeadlessSway.clientEnv(sway.display);
          return sway;
        }
      }
      if (sway.child.exitCode !== null) break;
      await sleep(50);
    }
    await sway.stop();
    throw new Error(`sway did not start: ${sway.log}`);
  }

  static clientEnv = (display) => ({ WAYLAND_DISPLAY: display, GDK_BACKEND: 'wayland', DISPLAY: '' });

  // What a run elsewhere (inside the bench's network) needs to use this compositor.
  describe() {
    return JSON.stringify({ display: this.display, ipc: this.ipc, pid: this.ownPid });
  }

  static attach(description) {
    const sway = new HeadlessSway();
    Object.assign(sway, JSON.parse(description));
    sway.ownPid = sway.pid;
    sway.env = HeadlessSway.clientEnv(sway.display);
    return sway;
  }

  // The compositor's own process (setpriv execs sway in place).
  get pid() {
    return this.ownPid;
  }

  set pid(value) {
    this.ownPid = value;
  }

  // Ends it at once (from an exit handler): the process and its folder.
  stopNow() {
    if (this.child && this.child.exitCode === null) this.child.kill('SIGKILL');
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }

  // swaymsg's answer, parsed, or null when it failed.
  run(...args) {
    const r = spawnSync('swaymsg', ['-s', this.ipc, '-r', ...args], { encoding: 'utf8', timeout: 10_000 });
    if (r.status !== 0) return null;
    try {
      return JSON.parse(r.stdout);
    } catch {
      return null;
    }
  }

  // The windows sway maps, each with { pid, workspace, visible }.
  windows() {
    const tree = this.run('-t', 'get_tree');
    const out = [];
    const walk = (node, workspace) => {
      const ws = node.type === 'workspace' ? node.name : workspace;
      if (node.pid && (node.type === 'con' || node.type === 'floating_con'))
        out.push({ pid: node.pid, workspace: ws, visible: node.visible, id: node.id });
      for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child, ws);
    };
    if (tree) walk(tree, null);
    return out;
  }

  async stop() {
    if (!this.child) return; // attached: its starter ends it
    if (this.child && this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await Promise.race([exited, sleep(5_000)]);
      if (this.child.exitCode === null) this.child.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
