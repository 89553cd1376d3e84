// Starts the fake service: node src/main.mjs [--port 8443] [--host 127.0.0.1] [--tls-dir DIR]
// [--exit-on-stdin-close] [--print-requests] [--web-root DIR] [--app-origin ORIGIN]…
// [--demo-password TEXT] [--google-client-id ID] [--google-client-secret TEXT] [--release-dir DIR] (the release host's files)
// [--state-dir DIR [--fresh]] [--strict] (every request and answer held to
// api/service.openapi.yaml, each mismatch a violation). Prints "LISTENING <port>", "CA <path of the test CA>" and
// "DEMO <e-mail> <password>" once it accepts connections; tests read them from stdout.
//
// --state-dir keeps what `make run` does between starts: the service's state (state.v8), the
// demo password (demo-password) and a release manifest announcing nothing newer, so the
// app's update check has an answer. --fresh starts with an empty state (the old file is kept
// beside it as state.v8.before-fresh). Without --state-dir nothing is kept: tests start empty.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeService } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = {
  port: 8443,
  host: '127.0.0.1',
  tlsDir: path.join(here, '..', '.tls'),
  exitOnStdinClose: false,
  printRequests: false,
  webRoot: undefined,
  demoPassword: undefined,
  appOrigins: [],
  googleClientId: '',
  googleClientSecret: '',
  releaseDir: null,
  stateDir: null,
  fresh: false,
  strict: false,
};
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const value = () => {
    if (i + 1 >= args.length) throw new Error(`${args[i]} needs a value`);
    return args[++i];
  };
  switch (args[i]) {
    case '--port':
      options.port = Number(value());
      break;
    case '--host':
      options.host = value();
      break;
    case '--tls-dir':
      options.tlsDir = value();
      break;
    case '--exit-on-stdin-close':
      options.exitOnStdinClose = true;
      break;
    case '--print-requests':
      options.printRequests = true;
      break;
    case '--web-root':
      options.webRoot = value();
      break;
    case '--app-origin':
      options.appOrigins.push(value());
      break;
    case '--demo-password':
      options.demoPassword = value();
      break;
    case '--google-client-id':
      options.googleClientId = value();
      break;
    case '--google-client-secret':
      options.googleClientSecret = value();
      break;
    case '--release-dir':
      options.releaseDir = value();
      break;
    case '--state-dir':
      options.stateDir = value();
      break;
    case '--fresh':
      options.fresh = true;
      break;
    case '--strict':
      options.strict = true;
      break;
    default:
      console.error(`unknown option ${args[i]}`);
      process.exit(2);
  }
}
if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) {
  console.error('the fake service listens on loopback only');
  process.exit(2);
}

if (options.fresh && !options.stateDir) {
  console.error('--fresh needs --state-dir');
  process.exit(2);
}

if (options.stateDir) {
  const dir = options.stateDir;
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const passwordFile = path.join(dir, 'demo-password');
  options.keepPassword = !options.demoPassword;
  if (options.keepPassword) {
    try {
      options.demoPassword = fs.readFileSync(passwordFile, 'utf8').trim() || undefined;
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
  }
  options.stateFile = path.join(dir, 'state.v8');
  if (options.fresh && fs.existsSync(options.stateFile)) fs.renameSync(options.stateFile, `${options.stateFile}.before-fresh`);
  if (!options.releaseDir) {
    options.releaseDir = path.join(dir, 'releases');
    fs.mkdirSync(options.releaseDir, { recursive: true });
    fs.writeFileSync(
      path.join(options.releaseDir, 'latest.json'),
      `${JSON.stringify({ version: '0.0.0', notes: 'The local service offers no update.' })}\n`,
    );
  }
}
const keepPassword = options.keepPassword;
for (const key of ['stateDir', 'fresh', 'keepPassword']) delete options[key];

if (!options.appOrigins.length) delete options.appOrigins;
const running = await startFakeService(options);
console.log(`LISTENING ${running.port}`);
console.log(`CA ${running.caPath}`);
const demo = running.service.accounts.demo;
if (keepPassword) fs.writeFileSync(path.join(path.dirname(options.stateFile), 'demo-password'), `${demo.password}\n`, { mode: 0o600 });
console.log(`DEMO ${demo.email} ${demo.password}   (the demo account: sign in with this e-mail address and password)`);

const stop = async () => {
  await running.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (options.exitOnStdinClose) {
  // The parent (a test) holds our stdin; when it goes away, so do we.
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}
