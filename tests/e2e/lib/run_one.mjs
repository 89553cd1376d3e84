// Runs one test file with node:test (its "spec" reporter: a line per test) and ends with
// "FILE-TALLY <passed> <failed>"; run.mjs starts it once per file.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';

const [file] = process.argv.slice(2);
let passed = 0;
let failed = 0;
// Each test carries its own time-out; a file that hangs as a whole is ended by run.mjs, whose
// limit stretches with the machine's load (a fixed one here would end a file of several long
// journeys on a busy machine before its own, load-stretched private network limit did).
const stream = run({ files: [file] });
// Every failing test counts, one marked todo too: no failure is left out of the tally.
stream.on('test:pass', (t) => {
  if (t.details?.type !== 'suite') passed += 1;
});
const failures = [];
stream.on('test:fail', (t) => {
  if (t.details?.type === 'suite') return;
  failed += 1;
  const cause = t.details?.error?.cause ?? t.details?.error;
  const why = String(cause?.message ?? cause ?? '')
    .split('\n')[0]
    .slice(0, 300);
  failures.push(`${t.name}${why ? `: ${why}` : ''}`);
});
stream.compose(spec).pipe(process.stdout);
// One line per failing test, which run.mjs repeats at the very end of the run.
stream.on('end', () => {
  for (const f of failures) console.log(`FILE-FAILED ${f.replace(/\s+/g, ' ')}`);
  console.log(`FILE-TALLY ${passed} ${failed}`);
});
