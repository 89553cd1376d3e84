// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const src = resolve(process.cwd(), 'src');
const files = (readdirSync(src, { recursive: true }) as string[]).filter((f) => /\.(svelte|ts|js)$/.test(f) && !f.includes('generated'));

describe('source rules', () => {
	it('no component inserts raw HTML', () => {
		const offenders = files.filter((f) => f.endsWith('.svelte') && readFileSync(join(src, f), 'utf8').includes('{@html'));
		expect(offenders).toEqual([]);
	});

	it('only host.ts touches the injected host script', () => {
		const offenders = files.filter(
			(f) => !f.endsWith('desktop/host.ts') && /__NUVRA_HOST__\s*[.[]|window\.__NUVRA_HOST__/.test(readFileSync(join(src, f), 'utf8'))
		);
		expect(offenders).toEqual([]);
	});

	it('only the test-hook module writes the test hooks', () => {
		const offenders = files.filter(
			(f) => !f.endsWith('testing/test-hooks.ts') && readFileSync(join(src, f), 'utf8').includes('__nuvraTestHooks')
		);
		expect(offenders).toEqual([]);
	});

	it("components reach the service through their feature's api.ts, not the client", () => {
		const offenders = files.filter((f) => f.endsWith('.svelte') && /\$lib\/api\/client['"]/.test(readFileSync(join(src, f), 'utf8')));
		expect(offenders).toEqual([]);
	});
});
