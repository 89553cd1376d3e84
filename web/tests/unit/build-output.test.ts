// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';

const build = new URL('../../build/', import.meta.url);

describe.runIf(existsSync(new URL('200.html', build)))('build output', () => {
	it('writes the boot page under both names, byte for byte', () => {
		const fallback = readFileSync(new URL('200.html', build));
		const index = readFileSync(new URL('index.html', build));
		expect(index.equals(fallback)).toBe(true);
	});

	it('writes the front-end version stamp', () => {
		const stamp = JSON.parse(readFileSync(new URL('_app/version.json', build), 'utf8'));
		expect(typeof stamp.version).toBe('string');
	});
});

describe.runIf(existsSync(new URL('200.html', build)))('message tree-shaking', () => {
	it('leaves messages no page imports out of the client code', async () => {
		const { readdirSync } = await import('node:fs');
		const dir = new URL('_app/immutable/', build);
		const files = readdirSync(dir, { recursive: true, withFileTypes: true })
			.filter((e) => e.isFile() && e.name.endsWith('.js'))
			.map((e) => readFileSync(`${e.parentPath ?? (e as unknown as { path: string }).path}/${e.name}`, 'utf8'));
		expect(files.length).toBeGreaterThan(0);
		// The appearance page is built by a later screen; none of its texts may ride along yet.
		expect(files.some((f) => f.includes('Modifier la langue de pratique'))).toBe(false);
	});
});
