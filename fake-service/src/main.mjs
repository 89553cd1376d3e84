// Starts the fake service: node src/main.mjs [--port 8443] [--host 127.0.0.1] [--tls-dir DIR]
// [--exit-on-stdin-close] [--print-requests]. Prints "LISTENING <port>" and "CA <path of the test CA>" once it
// accepts connections; tests read both from stdout.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeService } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { port: 8443, host: '127.0.0.1', tlsDir: path.join(here, '..', '.tls'), exitOnStdinClose: false, printRequests: false };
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
    default:
      console.error(`unknown option ${args[i]}`);
      process.exit(2);
  }
}
if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) {
  console.error('the fake service listens on loopback only');
  process.exit(2);
}

const running = await startFakeService(options);
console.log(`LISTENING ${running.port}`);
console.log(`CA ${running.caPath}`);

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
