// Every service call goes through the generated client (src/lib/api/client.ts) and the types
// generated from api/service.openapi.yaml. This scans the page's sources for the shapes that
// bypass them: a cast of the client to an untyped one, a fetch of a service path by string,
// and hand-written copies of the generated request and answer types.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = join(process.cwd(), 'src');
const GENERATED = new Set(['lib/api/schema.d.ts', 'lib/api/client.ts']);

// Hand-written calls not yet moved onto the generated client. Nothing may join them.
const NOT_YET_MOVED = new Set<string>([]);

function sources(dir: string): string[] {
	return readdirSync(dir).flatMap((name) => {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) return name === 'generated' ? [] : sources(path);
		return /\.(ts|svelte)$/.test(name) ? [path] : [];
	});
}

const BYPASSES: Array<[what: string, pattern: RegExp]> = [
	['the client cast to an untyped one', /apiClient\.(GET|POST|PUT|PATCH|DELETE)\s+as\b|\(\s*apiClient(\.\w+)?\s+as\s+unknown/],
	['a service path fetched by string', /fetch\(\s*[`'"][^`'"]*\/(api|_allauth)\//],
	// A description's own template ("/_allauth/{client}/v1…") is what the client's code fills in.
	['a service URL built by hand', /[`'"]\/(api|_allauth)(?![^`'"]*[^$]\{[a-z_]+\})\/[^`'"]*\$\{/],
	['a hand-written copy of a generated type', /(interface|type)\s+(SegmentMetadata|UploadTarget|StopManifest|IncidentBody)\s*(=\s*\{|\{)/],
	['the auth headers set by hand', /\.set\(\s*['"]X-Session-Token|\[['"]X-Session-Token['"]\]\s*=|['"]X-Session-Token['"]\s*:/i]
];

describe('one API client', () => {
	const files = sources(SRC).map((path) => ({ path: relative(SRC, path), text: readFileSync(path, 'utf8') }));

	it('no source bypasses the generated client or its types', () => {
		const found: string[] = [];
		for (const { path, text } of files) {
			if (GENERATED.has(path) || NOT_YET_MOVED.has(path)) continue;
			for (const [what, pattern] of BYPASSES) if (pattern.test(text)) found.push(`${path}: ${what}`);
		}
		expect(found).toEqual([]);
	});

	it('the scan sees each bypass it looks for', () => {
		const samples = [
			'await (apiClient.POST as unknown as Post)(path, init)',
			"fetch('/api/accounts/me/')",
			'const url = `/api/recordings/${id}/stop/`;',
			'export interface UploadTarget { upload_url: string }',
			"headers['X-Session-Token'] = token;"
		];
		samples.forEach((sample, i) => expect(BYPASSES[i][1].test(sample), sample).toBe(true));
	});

	it('the files not yet moved still exist, so the list cannot outlive them', () => {
		for (const path of NOT_YET_MOVED)
			expect(
				files.some((f) => f.path === path),
				path
			).toBe(true);
	});
});
