// A private system bus with python3-dbusmock's logind on it, for a whole-program test whose app
// holds the machine awake while it records: the app finds it through DBUS_SYSTEM_BUS_ADDRESS,
// and `inhibitors()` lists what is held.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const PYTHON = '/usr/bin/python3'; // the system's, where Debian installs dbusmock
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const exited = (child) => new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));

export class PrivateLogind {
  static installed() {
    return (
      spawnSync('sh', ['-c', `command -v dbus-daemon && command -v gdbus && ${PYTHON} -c 'import dbusmock'`], { stdio: 'ignore' })
        .status === 0
    );
  }

  // logind: 'answers' (the stand-in takes inhibitors), 'refuses' (it answers every Inhibit
  // with AccessDenied, as a policy that forbids it would), 'absent' (a system bus without it).
  static async start({ logind = 'answers' } = {}) {
    if (!PrivateLogind.installed())
      throw new Error(
        'dbus-daemon, gdbus and python3-dbusmock are needed for this journey (set NUVRA_ALLOW_SKIP=dbusmock to skip it on purpose)',
      );
    const l = new PrivateLogind();
    l.dir = mkdtempSync(join(tmpdir(), 'nuvra-e2e-logind-'));
    const socket = join(l.dir, 'system_bus');
    l.address = `unix:path=${socket}`;
    l.bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${l.address}`], { stdio: 'ignore' });
    for (let i = 0; i < 100 && !existsSync(socket); i++) await sleep(50);
    if (logind === 'absent') return l;
    l.mock = spawn(PYTHON, ['-m', 'dbusmock', '--system', '--template', 'logind'], {
      stdio: 'ignore',
      env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: l.address },
    });
    for (let i = 0; i < 200 && l.inhibitors() === null; i++) await sleep(50);
    if (l.inhibitors() === null) {
      await l.stop();
      throw new Error('the mock logind did not come up');
    }
    if (logind === 'refuses') l.refuseInhibitors();
    return l;
  }

  get env() {
    return { DBUS_SYSTEM_BUS_ADDRESS: this.address };
  }

  // Calls a method of logind's manager object on this bus.
  callManager(method, ...args) {
    return spawnSync(
      'gdbus',
      ['call', '--system', '--dest', 'org.freedesktop.login1', '--object-path', '/org/freedesktop/login1', '--method', method, ...args],
      { encoding: 'utf8', timeout: 5000, env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: this.address } },
    );
  }

  refuseInhibitors() {
    const r = this.callManager(
      'org.freedesktop.DBus.Mock.AddMethod',
      'org.freedesktop.login1.Manager',
      'Inhibit',
      'ssss',
      'h',
      "raise dbus.exceptions.DBusException('Inhibitors are not allowed here', name='org.freedesktop.DBus.Error.AccessDenied')",
    );
    if (r.status !== 0) throw new Error(`the mock logind would not refuse: ${r.stderr}`);
  }

  /** The held inhibitors as [what, who, why, mode], or null when logind does not answer. */
  inhibitors() {
    const r = this.callManager('org.freedesktop.login1.Manager.ListInhibitors');
    if (r.status !== 0) return null;
    return [...r.stdout.matchAll(/\('([^']*)', '([^']*)', '([^']*)', '([^']*)'/g)].map((m) => m.slice(1, 5));
  }

  async stop() {
    this.mock?.kill('SIGTERM');
    this.bus?.kill('SIGTERM');
    await Promise.all([this.mock && exited(this.mock), this.bus && exited(this.bus)]);
    rmSync(this.dir, { recursive: true, force: true });
  }
}
