import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { buildInputsDigest } from './scripts/build-inputs.mjs';

// Where the build writes (the reproducibility test builds a second copy elsewhere).
const out = process.env.NUVRA_WEB_OUT_DIR || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// Client-only app: every path is answered with the boot page.
		adapter: adapter({ pages: out, assets: out, fallback: '200.html', precompress: false, strict: true }),
		paths: { base: '' },
		router: { type: 'pathname' },
		// Named after what the build reads, not the clock: the same sources give the same bytes.
		version: { name: buildInputsDigest().slice(0, 16), pollInterval: 0 },
		env: { publicPrefix: 'PUBLIC_' },
		output: { preloadStrategy: 'modulepreload' }
	}
};

export default config;
