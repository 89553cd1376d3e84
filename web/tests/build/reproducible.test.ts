// @vitest-environment node
// The same sources give the same bytes: a second build of this tree, in a folder of its own,
// matches web/build file for file, and so does the asset table the executable embeds. With
// nothing changed, the build does nothing at all.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { buildInputsDigest } from '../../scripts/build-inputs.mjs';

const web = fileURLToPath(new URL('../../', import.meta.url));
const repo = join(web, '..');
const build = join(web, 'build');
const scratch = mkdtempSync(join(tmpdir(), 'nuvra-web-reproducible-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

// The environment `make web` gives the build, less what Vitest and vite.config.ts put in this
// process. Passed on, VITEST gave the build the test runner's resolve conditions and
// NODE_ENV=test and the PUBLIC_ settings made its inputs look changed: web/build was built
// again as the test runner would build it, the check compared two such builds instead of
// the one the executable embeds, and make's next build saw a changed web/build.
const SET_BY_THE_TEST_RUNNER =
	/^(VITEST|VITEST_.*|TINYPOOL_WORKER_ID|TEST|BASE_URL|DEV|PROD|SSR|MODE|PUBLIC_DESKTOP_DOWNLOAD_PAGE_URL|PUBLIC_API_ORIGIN|PUBLIC_SENTRY_DSN|PUBLIC_SENTRY_ENVIRONMENT)$/;
function buildEnvironment(extra: Record<string, string>): NodeJS.ProcessEnv {
	const env: NodeJS.ProcessEnv = {};
	for (const [name, value] of Object.entries(process.env)) if (!SET_BY_THE_TEST_RUNNER.test(name)) env[name] = value;
	if (env.NODE_ENV === 'test') delete env.NODE_ENV;
	return { ...env, ...extra };
}

// Asynchronous, so the test worker stays responsive to Vitest while a build runs.
function run(args: string[], env: Record<string, string> = {}): Promise<string> {
	return new Promise((resolve, reject) => {
		const child = spawn(process.execPath, args, { cwd: web, env: buildEnvironment(env) });
		let stdout = '';
		let stderr = '';
		child.stdout.on('data', (d) => (stdout += d));
		child.stderr.on('data', (d) => (stderr += d));
		child.on('error', reject);
		child.on('close', (code) => (code === 0 ? resolve(stdout) : reject(new Error(`${args.join(' ')} failed:\n${stdout}\n${stderr}`))));
	});
}

function files(root: string): Map<string, Buffer> {
	const out = new Map<string, Buffer>();
	for (const entry of readdirSync(root, { recursive: true, withFileTypes: true })) {
		if (!entry.isFile()) continue;
		const full = join(entry.parentPath, entry.name);
		out.set(full.slice(root.length + 1), readFileSync(full));
	}
	return out;
}

async function assetTable(input: string) {
	const output = join(scratch, 'table', 'asset_table.cpp');
	await run([
		join(repo, 'tools/assets/generate.mjs'),
		'assets',
		'--input',
		input,
		'--label',
		'web/build',
		'--function',
		'embedded_asset_data',
		'--output',
		output
	]);
	return { cpp: readFileSync(output, 'utf8'), bin: readFileSync(output.replace(/\.cpp$/, '.bin')) };
}

describe('the front-end build', () => {
	it('gives the same bytes, and the same asset table, when built again from the same sources', async () => {
		await run(['scripts/build.mjs']); // brings web/build up to date with this tree, if it is not
		const again = join(scratch, 'again');
		await run(['scripts/build.mjs'], { NUVRA_WEB_OUT_DIR: again });

		const first = files(build);
		const second = files(again);
		expect([...second.keys()].sort()).toEqual([...first.keys()].sort());
		const differing = [...first].filter(([name, bytes]) => !bytes.equals(second.get(name)!)).map(([name]) => name);
		expect(differing).toEqual([]);

		const a = await assetTable(build);
		const b = await assetTable(again);
		expect(b.bin.equals(a.bin)).toBe(true);
		expect(b.cpp).toBe(a.cpp);
	}, 900_000);

	it('does nothing when nothing it reads has changed', async () => {
		const before = statSync(join(build, 'index.html')).mtimeMs;
		expect(await run(['scripts/build.mjs'])).toContain('web: up to date');
		expect(statSync(join(build, 'index.html')).mtimeMs).toBe(before);
	});

	it('sees a change in the settings it compiles in', () => {
		const base = buildInputsDigest({});
		expect(buildInputsDigest({})).toBe(base);
		expect(buildInputsDigest({ PUBLIC_SENTRY_DSN: 'https://key@errors.example/1' })).not.toBe(base);
		expect(buildInputsDigest({ NUVRA_DEPLOYMENT: 'staging' })).not.toBe(base);
		expect(buildInputsDigest({ NUVRA_AUDIO_INPUT: 'synthetic:x.wav' })).toBe(base);
	});
});
