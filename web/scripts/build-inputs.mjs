// What the front-end build reads, as one digest: the sources, the build configuration, the
// locked dependencies, the settings it compiles in and the environment it looks at. The same
// digest means the same output, so it names the build and lets an unchanged tree skip it.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const repo = join(web, '..');

// Folders and files, relative to the repository; folders are walked whole.
const INPUTS = [
	'web/src',
	'web/static',
	'web/scripts/build.mjs',
	'web/scripts/build-inputs.mjs',
	'web/scripts/copy-index.mjs',
	'web/svelte.config.js',
	'web/vite.config.ts',
	'web/build-settings.ts',
	'web/tsconfig.json',
	'web/package.json',
	'web/package-lock.json',
	'tools/messages',
	'config'
];
// Written by the build itself (the compiled message catalogue).
const SKIPPED = ['web/src/lib/i18n/generated'];
// Environment the build (or a tool it runs) reads.
const ENVIRONMENT = /^(PUBLIC_|VITE_|NUVRA_DEPLOYMENT|SENTRY_|NODE_ENV$)/;

function walk(path, out) {
	const rel = relative(repo, path).split(sep).join('/');
	if (SKIPPED.includes(rel) || !existsSync(path)) return;
	const stat = statSync(path);
	if (stat.isDirectory()) {
		for (const name of readdirSync(path).sort()) walk(join(path, name), out);
	} else if (stat.isFile()) {
		out.push(rel);
	}
}

export function buildInputs() {
	const files = [];
	for (const input of INPUTS) walk(join(repo, input), files);
	return files.sort();
}

export function buildInputsDigest(env = process.env) {
	const hash = createHash('sha256');
	hash.update(`node ${process.version}\n`);
	for (const rel of buildInputs()) {
		const bytes = readFileSync(join(repo, rel));
		hash.update(`file ${rel} ${bytes.length}\n`);
		hash.update(bytes);
	}
	for (const name of Object.keys(env)
		.filter((n) => ENVIRONMENT.test(n))
		.sort())
		hash.update(`env ${name}=${env[name]}\n`);
	return hash.digest('hex');
}
