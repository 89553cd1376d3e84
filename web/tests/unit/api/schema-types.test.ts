// The client's path types are generated from the service description; a change to the
// description without regenerating them (npm run api:types) fails here.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from 'vitest';

test('schema.d.ts is what openapi-typescript makes of api/service.openapi.yaml', () => {
	const dir = mkdtempSync(join(tmpdir(), 'nuvra-api-types-'));
	try {
		const out = join(dir, 'schema.d.ts');
		const run = spawnSync(process.execPath, ['node_modules/openapi-typescript/bin/cli.js', '../api/service.openapi.yaml', '-o', out], {
			encoding: 'utf8'
		});
		expect(run.status, run.stderr).toBe(0);
		const committed = readFileSync('src/lib/api/schema.d.ts', 'utf8');
		expect(readFileSync(out, 'utf8') === committed, 'run `npm run api:types` in web/ and commit the result').toBe(true);
	} finally {
		rmSync(dir, { recursive: true, force: true });
	}
}, 90000);
