// Runs the Vitest suites and ends with one line "TALLY <passed> <failed>" for scripts/test.
// A run that cannot produce its report counts as one failure.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Some suites check the build output; build once when it is missing.
if (!existsSync(new URL('../build/index.html', import.meta.url))) {
	const built = spawnSync('npm', ['run', 'build', '--silent'], { stdio: 'inherit' });
	if (built.status !== 0) console.error('run-tests: the build failed; suites that need it will fail');
}

const dir = mkdtempSync(join(tmpdir(), 'nuvra-web-tests-'));
const report = join(dir, 'report.json');
const args = ['vitest', 'run', '--reporter=default', '--reporter=json', `--outputFile.json=${report}`, ...process.argv.slice(2)];
const run = spawnSync('npx', args, { stdio: 'inherit' });

let passed = 0;
let failed = 0;
try {
	const result = JSON.parse(readFileSync(report, 'utf8'));
	passed = result.numPassedTests;
	failed = result.numFailedTests;
	// A suite that fails to load has no tests but must still count.
	for (const file of result.testResults ?? []) {
		if (file.status === 'failed' && (file.assertionResults ?? []).length === 0) failed += 1;
	}
	if (run.status !== 0 && failed === 0) failed = 1;
} catch (error) {
	console.error(`run-tests: no report from vitest (${error})`);
	failed = Math.max(failed, 1);
}
rmSync(dir, { recursive: true, force: true });
console.log(`TALLY ${passed} ${failed}`);
process.exit(failed === 0 ? 0 : 1);
