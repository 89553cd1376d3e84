import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { generate } from '../tools/messages/generate.mjs';
import { loadBuildSettings } from './build-settings';

const webDir = fileURLToPath(new URL('.', import.meta.url));
const { settings, reporting } = loadBuildSettings();

// The boot page reads the download address through the template; the error-reporting pair
// comes from the deployment and always exists in /_app/env.js (an empty DSN: reporting off).
process.env.PUBLIC_DESKTOP_DOWNLOAD_PAGE_URL = settings.downloadPageUrl;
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

export default defineConfig({
	plugins: [messageCatalogue(), tailwindcss(), sveltekit()],
	define: { __NUVRA_BUILD__: JSON.stringify(settings) },
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
	test: {
		include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts', 'tests/browser/**/*.test.ts', 'tests/build/**/*.test.ts'],
		environment: 'jsdom',
		testTimeout: 20000,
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
