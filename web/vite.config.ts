import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import type { TestSequencer, TestSpecification, Vitest } from 'vitest/node';
import { defineConfig } from 'vitest/config';
import { generate } from '../tools/messages/generate.mjs';
import { loadBuildSettings } from './build-settings';

const webDir = fileURLToPath(new URL('.', import.meta.url));
const { settings, reporting } = loadBuildSettings();

// The boot page reads the download address and the service's origin through the template; the error-reporting pair
// comes from the deployment and always exists in /_app/env.js (an empty DSN: reporting off).
process.env.PUBLIC_DESKTOP_DOWNLOAD_PAGE_URL = settings.downloadPageUrl;
process.env.PUBLIC_API_ORIGIN = settings.apiOrigin;
process.env.PUBLIC_SENTRY_DSN = reporting.dsn;
process.env.PUBLIC_SENTRY_ENVIRONMENT = reporting.environment;

// Compiles the message catalogue before anything imports it; a bad text fails the build.
function messageCatalogue(): Plugin {
	const run = () => {
		const result = generate(webDir);
		if (!result.ok) throw new Error(`message catalogue:\n  ${result.errors.join('\n  ')}`);
	};
	return {
		name: 'nuvra-message-catalogue',
		config: run,
		configureServer(server) {
			server.watcher.on('change', (file) => {
				if (file.includes('/src/lib/i18n/messages/') && file.endsWith('.json')) {
					try {
						run();
					} catch (error) {
						server.config.logger.error(String(error));
					}
				}
			});
		}
	};
}

// The files that take longest whatever the machine (recordings in real time) are handed to
// the workers first: started last, as Vitest's order by file size had them, they ran on
// alone while the other workers had nothing left. The rest keep Vitest's own order.
const STARTED_FIRST = ['tests/browser/recording.test.ts', 'tests/browser/recording-legacy.test.ts', 'tests/browser/session-page.test.ts'];
class LongestFirst implements TestSequencer {
	constructor(private readonly ctx: Vitest) {}
	private async base() {
		// Loaded here, not at the top: the front-end build reads this file too.
		const { BaseSequencer } = await import('vitest/node');
		return new BaseSequencer(this.ctx);
	}
	async shard(files: TestSpecification[]) {
		return (await this.base()).shard(files);
	}
	async sort(files: TestSpecification[]) {
		const sorted = await (await this.base()).sort(files);
		const rank = (spec: TestSpecification) => {
			const i = STARTED_FIRST.findIndex((name) => spec.moduleId.endsWith(`/${name}`));
			return i < 0 ? STARTED_FIRST.length : i;
		};
		return sorted
			.map((spec, i) => ({ spec, i }))
			.sort((a, b) => rank(a.spec) - rank(b.spec) || a.i - b.i)
			.map(({ spec }) => spec);
	}
}

export default defineConfig({
	plugins: [messageCatalogue(), tailwindcss(), sveltekit()],
	define: { __NUVRA_BUILD__: JSON.stringify(settings) },
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
	test: {
		include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts', 'tests/browser/**/*.test.ts', 'tests/build/**/*.test.ts'],
		environment: 'jsdom',
		// A bound on a test that hangs, not a figure it must meet: the browser files drive real
		// pages and services, which at load 30 on two cores took over 20 s for what takes 3 s idle.
		testTimeout: 60_000,
		sequence: { sequencer: LongestFirst },
		// expect.poll's own default (1 s) is less than a page on a loaded machine may take to
		// show what it was told; a poll still ends as soon as its condition holds.
		expect: { poll: { timeout: 10_000 } },
		// Worker threads start a test file for about two thirds of a process's CPU. A file that
		// sets TZ needs a process (only a main thread's time-zone rules follow it), and the
		// browser and build suites, which start browsers, servers and builds, keep theirs.
		pool: 'threads',
		poolMatchGlobs: [
			['**/tests/unit/workspace/lists.test.ts', 'forks'],
			['**/tests/browser/**', 'forks'],
			['**/tests/build/**', 'forks']
		]
	}
});
