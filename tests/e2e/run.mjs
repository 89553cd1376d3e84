// Runs every *.test.mjs here with node:test and ends with "TALLY <passed> <failed>".
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => join(here, f));
let passed = 0;
let failed = 0;
const stream = run({ files, concurrency: 1, timeout: 180_000 });
stream.on('test:pass', (t) => { if (t.details?.type !== 'suite') passed += 1; });
const knownFaults = [];
stream.on('test:fail', (t) => {
  if (t.details?.type === 'suite') return;
  if (t.todo) knownFaults.push(`${t.name} (${t.todo})`);
  else failed += 1;
});
stream.compose(spec).pipe(process.stdout);
stream.on('end', () => {
  for (const k of knownFaults) console.log(`KNOWN FAULT, not counted: ${k}`);
  console.log(`TALLY ${passed} ${failed}`);
  process.exitCode = failed ? 1 : 0;
});
