// Runs every *.test.mjs with node's test runner and ends with "TALLY <passed> <failed>".
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = fs
  .readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => path.join(here, f));
const run = spawnSync(process.execPath, ['--test', '--test-reporter=tap', ...files], { encoding: 'utf8' });
process.stdout.write(run.stdout);
process.stderr.write(run.stderr);
const count = (name) => Number((new RegExp(`^# ${name} (\\d+)$`, 'm').exec(run.stdout) ?? [0, 0])[1]);
const passed = count('pass');
const failed = count('fail') + (run.status !== 0 && count('fail') === 0 ? 1 : 0);
// What failed, last, where the tail of the run's output shows it (TAP's failing leaves).
const failures = [...run.stdout.matchAll(/^ *not ok \d+ - (.*)$/gm)].map((m) => m[1]);
if (failures.length) {
  console.log('\n# what failed');
  for (const f of failures) console.log(`#   ${f}`);
}
console.log(`TALLY ${passed} ${failed}`);
process.exit(failed ? 1 : 0);
