// The long crash soak (see soak.mjs): `make soak`, or
//   scripts/with-test-env node tests/e2e/soak/delivery_soak.mjs [kills, default 1000]
// Prints its figures and exits non-zero when anything was lost, duplicated or changed.
import { runSoak, soakPassed } from './soak.mjs';

const kills = Number(process.argv[2] || 1000);
const figures = await runSoak({ kills });
console.log(JSON.stringify(figures, null, 2));
console.log(soakPassed(figures) ? 'SOAK PASSED' : 'SOAK FAILED');
process.exitCode = soakPassed(figures) ? 0 : 1;
