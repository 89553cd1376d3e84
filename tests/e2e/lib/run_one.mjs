// Runs one test file with node:test (its "spec" reporter: a line per test) and ends with
// "FILE-TALLY <passed> <failed>"; run.mjs starts it once per file.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';

const [file] = process.argv.slice(2);
let passed = 0;
let failed = 0;
const stream = run({ files: [file], timeout: 180_000 });
// Every failing test counts, one marked todo too: no failure is left out of the tally.
stream.on('test:pass', (t) => { if (t.details?.type !== 'suite') passed += 1; });
stream.on('test:fail', (t) => { if (t.details?.type !== 'suite') failed += 1; });
stream.compose(spec).pipe(process.stdout);
stream.on('end', () => { console.log(`FILE-TALLY ${passed} ${failed}`); });
