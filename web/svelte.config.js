import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// Client-only app: every path is answered with the boot page.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: '200.html', precompress: false, strict: true }),
		paths: { base: '' },
		router: { type: 'pathname' },
		version: { pollInterval: 0 },
		env: { publicPrefix: 'PUBLIC_' },
		output: { preloadStrategy: 'modulepreload' }
	}
};

export default config;
