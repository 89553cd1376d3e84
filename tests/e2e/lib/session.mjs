// What a signed-in run of the real app needs around it: a private session bus with an
// unlocked Secret Service (the keyring that holds the session token), the local service on
// the API origin the build has compiled in, and a stand-in for the system browser.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

const until = async (check, what, timeoutMs = 10_000) => {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} did not start`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

function stopper(child) {
  return () => new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) return r();
    child.once('exit', () => r());
    child.kill('SIGTERM');
  });
}

// dbus-daemon and gnome-keyring-daemon (login collection unlocked with "test") under dir;
// env holds what the app's processes need to reach them.
export async function startSecretService(dir) {
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  const bus = join(dir, 'run', 'bus');
  const address = `unix:path=${bus}`;
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`], { stdio: 'ignore' });
  await until(() => existsSync(bus), 'dbus-daemon');
  const env = { DBUS_SESSION_BUS_ADDRESS: address, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run') };
  mkdirSync(env.HOME, { recursive: true });
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    env: { ...process.env, ...env, XDG_DATA_HOME: join(env.HOME, 'share'), DISPLAY: '' },
  });
  keyring.stdin.end('test');
  // The daemon owns org.freedesktop.secrets once it is ready.
  await until(() => existsSync(join(dir, 'run', 'keyring')), 'gnome-keyring-daemon');
  await new Promise((r) => setTimeout(r, 300));
  const stopKeyring = stopper(keyring);
  const stopBus = stopper(daemon);
  return { env, async stop() { await stopKeyring(); await stopBus(); } };
}

export function portIsFree(port) {
  return new Promise((res) => {
    const srv = net.createServer();
    srv.once('error', () => res(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => res(true)));
  });
}

// The fake service on the given port, its TLS material in tlsDir, the demo account's password set.
export function startLocalService(port, tlsDir, demoPassword) {
  return new Promise((res, rej) => {
    const child = spawn('node', [join(root, 'fake-service/src/main.mjs'), '--port', String(port), '--tls-dir', tlsDir,
      '--exit-on-stdin-close', '--demo-password', demoPassword], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (/LISTENING (\d+)/.test(out) && /CA (\S+)/.test(out)) {
        const ca = out.match(/CA (\S+)/)[1];
        res({
          child, port, ca,
          control: (method, path, body) => control(port, ca, method, path, body),
          stop: () => new Promise((r) => {
            if (child.exitCode !== null) return r();
            child.once('exit', () => r());
            child.stdin.end();
          }),
        });
      }
    });
    child.on('exit', (code) => rej(new Error('fake service ended: ' + code)));
  });
}

function control(port, ca, method, path, body) {
  return new Promise((res, rej) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: '/__control/' + path, ca: readFileSync(ca),
      servername: 'localhost', headers: { 'content-type': 'application/json' } }, (r) => {
      let text = '';
      r.on('data', (d) => { text += d; });
      r.on('end', () => res(text ? JSON.parse(text) : null));
    });
    req.on('error', rej);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// A default handler for http and https links in the app's XDG folders (home as App.start
// lays them out) that writes each address it is given, one a line, to the file it returns.
export function installBrowserStub(home) {
  const seen = join(home, 'browser-opened.txt');
  const script = join(home, 'fake-browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${seen}'\n`, { mode: 0o755 });
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'data', 'applications', 'nuvra-fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=/bin/sh ${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=nuvra-fake-browser.desktop\nx-scheme-handler/https=nuvra-fake-browser.desktop\n');
  return seen;
}
