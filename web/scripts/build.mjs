// The front-end build: Vite, then the boot page under both names. Skipped when the build
// output is there and nothing the build reads has changed since it was made (--force builds
// anyway), so a second `make` leaves web/build, and everything made from it, untouched.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildInputsDigest } from './build-inputs.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
const out = process.env.NUVRA_WEB_OUT_DIR || join(web, 'build');
const stamp = join(web, 'node_modules', '.cache', 'nuvra-web-build', 'inputs.sha256');
const ownOutput = !process.env.NUVRA_WEB_OUT_DIR;
const force = process.argv.includes('--force');

const digest = buildInputsDigest();
const built = () => existsSync(join(out, 'index.html'));
if (ownOutput && !force && built() && existsSync(stamp) && readFileSync(stamp, 'utf8') === digest) {
	console.log('web: up to date');
	process.exit(0);
}

if (ownOutput) rmSync(stamp, { force: true });
const run = (args) => spawnSync(process.execPath, args, { cwd: web, stdio: 'inherit' });
const vite = run([join(web, 'node_modules', 'vite', 'bin', 'vite.js'), 'build']);
if (vite.status !== 0) process.exit(vite.status ?? 1);
const copy = run([join(web, 'scripts', 'copy-index.mjs')]);
if (copy.status !== 0) process.exit(copy.status ?? 1);
if (ownOutput) {
	mkdirSync(dirname(stamp), { recursive: true });
	writeFileSync(stamp, digest);
}
