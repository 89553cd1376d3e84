// Starts the fake service: node src/main.mjs [--port 8443] [--host 127.0.0.1] [--tls-dir DIR]
// [--exit-on-stdin-close] [--print-requests] [--web-root DIR] [--app-origin ORIGIN]…
// [--demo-password TEXT] [--google-client-id ID] [--google-client-secret TEXT] [--release-dir DIR] (the release host's files) [--strict] (every request and answer held to
// api/service.openapi.yaml, each mismatch a violation). Prints "LISTENING <port>", "CA <path of the
// test CA>" and "DEMO <e-mail> <password>" once it accepts connections; tests read them from stdout.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeService } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { port: 8443, host: '127.0.0.1', tlsDir: path.join(here, '..', '.tls'), exitOnStdinClose: false, printRequests: false, webRoot: undefined, demoPassword: undefined, appOrigins: [], googleClientId: '', googleClientSecret: '', releaseDir: null, strict: false };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const value = () => {
    if (i + 1 >= args.length) throw new Error(`${args[i]} needs a value`);
    return args[++i];
  };
  switch (args[i]) {
    case '--port': options.port = Number(value()); break;
    case '--host': options.host = value(); break;
    case '--tls-dir': options.tlsDir = value(); break;
    case '--exit-on-stdin-close': options.exitOnStdinClose = true; break;
    case '--print-requests': options.printRequests = true; break;
    case '--web-root': options.webRoot = value(); break;
    case '--app-origin': options.appOrigins.push(value()); break;
    case '--demo-password': options.demoPassword = value(); break;
    case '--google-client-id': options.googleClientId = value(); break;
    case '--google-client-secret': options.googleClientSecret = value(); break;
    case '--release-dir': options.releaseDir = value(); break;
    case '--strict': options.strict = true; break;
    default:
      console.error(`unknown option ${args[i]}`);
      process.exit(2);
  }
}
if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) {
  console.error('the fake service listens on loopback only');
  process.exit(2);
}

if (!options.appOrigins.length) delete options.appOrigins;
const running = await startFakeService(options);
console.log(`LISTENING ${running.port}`);
console.log(`CA ${running.caPath}`);
const demo = running.service.accounts.demo;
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
