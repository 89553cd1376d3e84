// Runs every *.test.mjs here with node:test and ends with "TALLY <passed> <failed>".
// node run.mjs [part of a file name…] runs only the files whose names contain one of them.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs') && (!only.length || only.some((o) => f.includes(o))))
  .sort().map((f) => join(here, f));
let passed = 0;
let failed = 0;
const stream = run({ files, concurrency: 1, timeout: 180_000 });
// Every failing test counts, one marked todo too: no failure is left out of the tally.
stream.on('test:pass', (t) => { if (t.details?.type !== 'suite') passed += 1; });
stream.on('test:fail', (t) => { if (t.details?.type !== 'suite') failed += 1; });
stream.compose(spec).pipe(process.stdout);
stream.on('end', () => {
  console.log(`TALLY ${passed} ${failed}`);
  process.exitCode = failed ? 1 : 0;
});
