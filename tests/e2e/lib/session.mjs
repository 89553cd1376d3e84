// What a signed-in run of the real app needs besides the keyring (keyring.mjs) and the local
// service (service.mjs): a free API port and a stand-in for the system browser.
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

export function portIsFree(port) {
  return new Promise((res) => {
    const srv = net.createServer();
    srv.once('error', () => res(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => res(true)));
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
  writeFileSync(
    join(home, 'data', 'applications', 'nuvra-fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=/bin/sh ${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=nuvra-fake-browser.desktop\nx-scheme-handler/https=nuvra-fake-browser.desktop\n',
  );
  return seen;
}
