// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, normalize, resolve } from 'node:path';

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

	// Two folders of lib/ (each of components/ counting as one) that import each other. One
	// pair still does: the export dialog lists a patient's sessions while the session pages
	// open it. (The credentials sit below both the API client and the account calls.)
	it('lib folders import each other only where they are known to', () => {
		const folderOf = (file: string): string | null => {
			const parts = file.split('/');
			if (parts[0] !== 'lib' || parts.length < 3) return null;
			return parts[1] === 'components' ? parts.slice(1, 3).join('/') : parts[1];
		};
		const known = new Set(files.map((f) => f.replaceAll('\\', '/')));
		const resolveImport = (from: string, specifier: string): string | null => {
			const base = specifier.startsWith('$lib/')
				? `lib/${specifier.slice(5)}`
				: specifier.startsWith('.')
					? normalize(join(dirname(from), specifier))
					: null;
			if (base === null) return null;
			for (const candidate of [base, `${base}.ts`, `${base}.js`, `${base}/index.ts`, `${base}/index.js`])
				if (known.has(candidate)) return candidate;
			return null;
		};
		const edges = new Set<string>();
		for (const file of known) {
			const from = folderOf(file);
			if (!from) continue;
			for (const [, specifier] of readFileSync(join(src, file), 'utf8').matchAll(/(?:from|import)\s*\(?\s*['"]([^'"]+)['"]/g)) {
				const target = resolveImport(file, specifier);
				const to = target && folderOf(target);
				if (to && to !== from) edges.add(`${from} -> ${to}`);
			}
		}
		const mutual = [...edges]
			.map((edge) => edge.split(' -> '))
			.filter(([a, b]) => a < b && edges.has(`${b} -> ${a}`))
			.map(([a, b]) => `${a} <-> ${b}`);
		expect(mutual.sort()).toEqual(['export <-> workspace']);
	});
});
