// Test-only TLS material for the fake service: a throw-away CA and a localhost certificate
// signed by it, made with the openssl command line. Never use these files for anything but
// loopback tests; they are regenerated when missing or about to expire.
import { execFileSync } from 'node:child_process';
import { X509Certificate, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const CA_FILE = 'test-ca.pem';
const CA_KEY = 'test-ca.key';
const SERVER_CERT = 'test-server.pem';
const SERVER_KEY = 'test-server.key';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function usable(dir) {
  try {
    const cert = new X509Certificate(fs.readFileSync(path.join(dir, SERVER_CERT)));
    fs.accessSync(path.join(dir, SERVER_KEY));
    fs.accessSync(path.join(dir, CA_FILE));
    return new Date(cert.validTo).getTime() - Date.now() > 24 * 3600 * 1000;
  } catch {
    return false;
  }
}

function generate(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(
    [
      'req',
      '-x509',
      ...ec,
      '-keyout',
      CA_KEY,
      '-out',
      CA_FILE,
      '-days',
      '30',
      '-subj',
      '/CN=Nuvra fake service TEST CA (not for production)',
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign,cRLSign',
    ],
    dir,
  );
  openssl(['req', ...ec, '-keyout', SERVER_KEY, '-out', 'test-server.csr', '-subj', '/CN=localhost'], dir);
  fs.writeFileSync(
    path.join(dir, 'test-server.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n' +
      'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n',
  );
  openssl(
    [
      'x509',
      '-req',
      '-in',
      'test-server.csr',
      '-CA',
      CA_FILE,
      '-CAkey',
      CA_KEY,
      '-set_serial',
      `0x${randomBytes(8).toString('hex')}`,
      '-days',
      '29',
      '-extfile',
      'test-server.ext',
      '-out',
      SERVER_CERT,
    ],
    dir,
  );
}

// Returns { key, cert, caPath } from dir, creating the material first when needed. Several
// processes may start at once on one dir: each builds in its own folder and renames it in.
export function ensureTls(dir) {
  dir = path.resolve(dir);
  if (!usable(dir)) {
    const staging = `${dir}.tmp-${process.pid}-${randomBytes(4).toString('hex')}`;
    generate(staging);
    if (fs.existsSync(dir) && !usable(dir)) fs.rmSync(dir, { recursive: true, force: true });
    try {
      fs.renameSync(staging, dir);
    } catch {
      fs.rmSync(staging, { recursive: true, force: true }); // another process won the race
    }
  }
  return {
    key: fs.readFileSync(path.join(dir, SERVER_KEY)),
    cert: fs.readFileSync(path.join(dir, SERVER_CERT)),
    caPath: path.join(dir, CA_FILE),
  };
}
