// Runs the Vitest suites and ends with one line "TALLY <passed> <failed>" for scripts/test.
// Unit suites first, then the Chromium suites, then the build's own checks (they build the
// front end once more, through web/.svelte-kit, which the Chromium suites read). The Chromium
// files spend much of their time waiting on real-time recordings and the pages' own timers:
// three at a time, the three recording files started first (vite.config.ts). Four at a time
// on two cores that other work kept busy made every file twice as slow and pages miss their
// tests' times.
// A run that cannot produce its report counts as one failure.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';

// Some suites check the build output; build once when it is missing.
if (!existsSync(new URL('../build/index.html', import.meta.url))) {
	const built = spawnSync('npm', ['run', 'build', '--silent'], { stdio: 'inherit' });
	if (built.status !== 0) console.error('run-tests: the build failed; suites that need it will fail');
}

const extra = process.argv.slice(2);
// Vitest's own default is one worker fewer than the cores: one on a two-core machine.
const unitWorkers = Math.max(2, availableParallelism() - 1);
const runs = extra.length
	? [extra]
	: [['src', 'tests/unit', `--maxWorkers=${unitWorkers}`], ['tests/browser', '--maxWorkers=3', '--minWorkers=1'], ['tests/build']];
const dir = mkdtempSync(join(tmpdir(), 'nuvra-web-tests-'));
let passed = 0;
let failed = 0;
const failures = [];

runs.forEach((filters, i) => {
	const report = join(dir, `report-${i}.json`);
	const args = ['vitest', 'run', '--reporter=default', '--reporter=json', `--outputFile.json=${report}`, ...filters];
	const run = spawnSync('npx', args, { stdio: 'inherit' });
	try {
		const result = JSON.parse(readFileSync(report, 'utf8'));
		let runFailed = result.numFailedTests;
		// A suite that fails to load has no tests but must still count.
		for (const file of result.testResults ?? []) {
			const name = file.name.replace(/^.*?\/web\//, '');
			if (file.status === 'failed' && (file.assertionResults ?? []).length === 0) {
				runFailed += 1;
				failures.push(`${name}: ${(file.message ?? 'did not load').split('\n')[0]}`);
			}
			// With the first line of why: CI shows only the run's tail.
			for (const test of file.assertionResults ?? [])
				if (test.status === 'failed') {
					const why = (test.failureMessages ?? [])[0]?.split('\n')[0]?.slice(0, 300);
					failures.push(`${name}: ${test.fullName}${why ? ` — ${why}` : ''}`);
				}
		}
		if (run.status !== 0 && runFailed === 0) {
			runFailed = 1;
			failures.push(`vitest ${filters.join(' ')} ended ${run.status ?? run.signal}`);
		}
		passed += result.numPassedTests;
		failed += runFailed;
	} catch (error) {
		console.error(`run-tests: no report from vitest (${error})`);
		failed += 1;
		failures.push(`vitest ${filters.join(' ')}: no report`);
	}
});

rmSync(dir, { recursive: true, force: true });
// What failed, last, where the tail of the run's output shows it.
if (failures.length) {
	console.log('\n# what failed');
	for (const f of failures) console.log(`#   ${f}`);
}
console.log(`TALLY ${passed} ${failed}`);
process.exit(failed === 0 ? 0 : 1);
