// A private Secret Service for whole-program tests: our own session bus and
// gnome-keyring-daemon with an unlocked login collection, all under a temporary folder.
// Apps started with `keyring.env` keep their session token there; `lookup` reads it back
// the way another program on the desktop would (secret-tool).
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class PrivateKeyring {
  static async start() {
    const k = new PrivateKeyring();
    k.root = mkdtempSync(join(tmpdir(), 'nuvra-e2e-keyring-'));
    const home = join(k.root, 'home');
    const runtime = join(k.root, 'run');
    for (const d of [home, runtime]) mkdirSync(d, { recursive: true, mode: 0o700 });
    const bus = join(runtime, 'bus');
    k.env = {
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: join(home, 'share'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}`,
    };
    delete k.env.GNOME_KEYRING_CONTROL;
    k.bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--nosyslog', `--address=unix:path=${bus}`], {
      env: k.env,
      stdio: 'ignore',
    });
    for (let i = 0; i < 100 && !existsSync(bus); i++) await sleep(50);
    if (!existsSync(bus)) throw new Error('dbus-daemon did not start');
    // Without a display an unlock prompt fails at once instead of waiting for a person.
    const daemonEnv = { ...k.env };
    delete daemonEnv.DISPLAY;
    delete daemonEnv.WAYLAND_DISPLAY;
    k.daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env: daemonEnv,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    k.daemon.stdin.end('test');
    // Ready once an item can be written and read back.
    for (let i = 0; i < 100; i++) {
      const w = await k.secretTool(['store', '--label=probe', 'service', 'nuvra-e2e-probe', 'account', 'probe'], 'x');
      if (w.code === 0 && (await k.lookup('nuvra-e2e-probe', 'probe')) === 'x') {
        await k.secretTool(['clear', 'service', 'nuvra-e2e-probe', 'account', 'probe']);
        return k;
      }
      await sleep(100);
    }
    await k.stop();
    throw new Error('gnome-keyring-daemon did not answer with an unlocked login collection');
  }

  secretTool(args, input) {
    return new Promise((res) => {
      const child = execFile('secret-tool', args, { env: this.env, timeout: 10_000 }, (error, stdout) =>
        res({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout }),
      );
      // lookup and clear never read their input and may be gone before it is written.
      child.stdin.on('error', () => {});
      child.stdin.end(input ?? '');
    });
  }

  // The secret stored under (service, account), or null when there is no such item.
  async lookup(service, account) {
    const r = await this.secretTool(['lookup', 'service', service, 'account', account]);
    return r.code === 0 ? r.stdout : null;
  }

  async stop() {
    for (const p of [this.daemon, this.bus]) {
      if (p && p.exitCode === null && p.signalCode === null) {
        const gone = new Promise((r) => p.once('exit', r));
        p.kill('SIGTERM');
        await Promise.race([gone, sleep(2000)]);
        if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
