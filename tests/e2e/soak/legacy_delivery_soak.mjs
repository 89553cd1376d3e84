// The long crash loop of the legacy recording path (see legacy_soak.mjs):
//   scripts/with-test-env node tests/e2e/soak/legacy_delivery_soak.mjs [kills, default 300]
// Prints its figures and exits non-zero when any stored second was lost or duplicated, or
// a folder or temporary file was left.
import { runLegacySoak, legacySoakPassed } from './legacy_soak.mjs';

const kills = Number(process.argv[2] || 300);
const figures = await runLegacySoak({ kills });
console.log(JSON.stringify(figures, null, 2));
console.log(legacySoakPassed(figures) ? 'SOAK PASSED' : 'SOAK FAILED');
process.exitCode = legacySoakPassed(figures) ? 0 : 1;
