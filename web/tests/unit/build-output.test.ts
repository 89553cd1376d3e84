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
