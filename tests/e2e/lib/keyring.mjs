// A private Secret Service for whole-program tests: our own session bus and
// gnome-keyring-daemon with an unlocked login collection, all under a temporary folder.
// Apps started with `keyring.env` keep their session token there; `lookup` reads it back
// the way another program on the desktop would (secret-tool).
//
// `start({ secrets })` also makes the other states a desktop can be in. With `secrets: 'none'`
// the bus has no Secret Service and none it could start (`startSecrets()` brings one later);
// with `secrets: 'prompting'` the bus can also start the desktop's unlock prompt
// (gcr-prompter on the test's display): `lock()` then restarts the store with the login
// collection locked, and `answerPrompt` answers or dismisses its prompt as a person would.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitUntil } from './bounded_run.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class PrivateKeyring {
  static async start({ secrets = 'unlocked' } = {}) {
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
    // The standard session bus may start the installed Secret Service on demand; the other
    // states need a bus that can start only the desktop's prompt.
    const busArgs = secrets === 'unlocked' ? ['--session', `--address=unix:path=${bus}`] : [`--config-file=${k.busConfig(bus)}`];
    k.bus = spawn('dbus-daemon', [...busArgs, '--nofork', '--nopidfile', '--nosyslog'], {
      env: k.env,
      stdio: 'ignore',
    });
    for (let i = 0; i < 100 && !existsSync(bus); i++) await sleep(50);
    if (!existsSync(bus)) throw new Error('dbus-daemon did not start');
    try {
      if (secrets === 'none') return k;
      await k.startSecrets();
      return k;
    } catch (error) {
      await k.stop();
      throw error;
    }
  }

  busConfig(bus) {
    const services = join(this.root, 'services');
    mkdirSync(services);
    for (const name of ['org.gnome.keyring.SystemPrompter', 'org.gnome.keyring.PrivatePrompter'])
      writeFileSync(join(services, `${name}.service`), `[D-BUS Service]\nName=${name}\nExec=/usr/libexec/gcr-prompter\n`);
    const file = join(this.root, 'bus.conf');
    writeFileSync(
      file,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${bus}</listen>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    return file;
  }

  /** Starts gnome-keyring-daemon with the login collection unlocked (password "test"). */
  async startSecrets() {
    // Without a display an unlock prompt fails at once instead of waiting for a person.
    const daemonEnv = { ...this.env };
    delete daemonEnv.DISPLAY;
    delete daemonEnv.WAYLAND_DISPLAY;
    this.daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env: daemonEnv,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    this.daemon.stdin.end(PASSWORD);
    // Ready once an item can be written and read back (20 s on an idle machine, more under load).
    const ready = await waitUntil(async () => {
      const w = await this.secretTool(['store', '--label=probe', 'service', 'nuvra-e2e-probe', 'account', 'probe'], 'x');
      return w.code === 0 && (await this.lookup('nuvra-e2e-probe', 'probe')) === 'x';
    }, 20_000);
    if (!ready) throw new Error('gnome-keyring-daemon did not answer with an unlocked login collection');
    await this.secretTool(['clear', 'service', 'nuvra-e2e-probe', 'account', 'probe']);
  }

  /** Starts the daemon again without unlocking: the login collection stays locked until a prompt unlocks it. */
  async lock() {
    await stopProcess(this.daemon);
    // This time the daemon asks through the prompter on the test's display.
    this.daemon = spawn('gnome-keyring-daemon', ['--foreground', '--components=secrets'], { env: this.env, stdio: 'ignore' });
    if (!(await waitUntil(() => this.collectionLocked() === true, 20_000)))
      throw new Error('gnome-keyring-daemon did not come back with a locked login collection');
  }

  /** Whether the login collection is locked (null when the store does not answer). */
  collectionLocked() {
    const r = spawnSync(
      'gdbus',
      [
        'call',
        '--session',
        '--dest',
        'org.freedesktop.secrets',
        '--object-path',
        '/org/freedesktop/secrets/collection/login',
        '--method',
        'org.freedesktop.DBus.Properties.Get',
        'org.freedesktop.Secret.Collection',
        'Locked',
      ],
      { env: this.env, encoding: 'utf8', timeout: 5000 },
    );
    if (r.status !== 0) return null;
    return r.stdout.includes('true');
  }

  /** The desktop's unlock prompt's window, once it is up (xdotool's id). */
  async waitForPrompt(timeoutMs = 20_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      // A window that goes while xdotool looks makes it fail after printing the others.
      const r = spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], { encoding: 'utf8' });
      const id = (r.stdout ?? '').trim().split('\n').filter(Boolean).pop() ?? '';
      if (id) return id;
      if (Date.now() > deadline) throw new Error('no unlock prompt came up');
      await sleep(200);
    }
  }

  /** Answers the open prompt: 'cancel' dismisses it, 'unlock' types the password. */
  async answerPrompt(answer) {
    const id = await this.waitForPrompt();
    // No window manager here: the keyboard goes where the pointer is, so the pointer goes to
    // the prompt's password field and clicks it, as a person would.
    const geometry = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' }).stdout ?? '';
    const size = (name) => Number(geometry.match(new RegExp(`^${name}=(\\d+)`, 'm'))?.[1] ?? 0);
    spawnSync('xdotool', [
      'mousemove',
      '--window',
      id,
      String(Math.round(size('WIDTH') / 2)),
      String(Math.round(size('HEIGHT') / 2)),
      'click',
      '1',
    ]);
    spawnSync('xdotool', ['windowfocus', '--sync', id]);
    if (answer === 'unlock') spawnSync('xdotool', ['type', '--window', id, '--delay', '20', PASSWORD]);
    // The closing key goes to the focused prompt as a keyboard's does, not sent to its window
    // (--window): after a prompt dismissed by a key sent that way, gcr-prompter answers the
    // next prompts by itself within some 20 ms, unseen, and the store takes that for a
    // dismissal, so no second prompt could be seen or answered.
    spawnSync('xdotool', ['key', answer === 'unlock' ? 'Return' : 'Escape']);
    for (let i = 0; i < 100; i++) {
      const r = spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], { encoding: 'utf8' });
      if (!(r.stdout ?? '').trim()) return;
      await sleep(100);
    }
    throw new Error(`the unlock prompt stayed after ${answer}`);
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
    for (const p of [this.daemon, this.bus]) await stopProcess(p);
    rmSync(this.root, { recursive: true, force: true });
  }
}

const PASSWORD = 'test';

async function stopProcess(p) {
  if (p && p.exitCode === null && p.signalCode === null) {
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await Promise.race([gone, sleep(2000)]);
    if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  }
}
