// Which built module holds which route file (to make one fail on purpose).
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

export function nodeModuleOf(routeFile: string): string {
	const kit = resolve(process.cwd(), '.svelte-kit');
	const manifest = JSON.parse(readFileSync(join(kit, 'output/client/.vite/manifest.json'), 'utf8')) as Record<string, { file: string }>;
	const dir = join(kit, 'generated/client-optimized/nodes');
	for (const name of readdirSync(dir)) {
		const text = readFileSync(join(dir, name), 'utf8');
		if (text.includes(`src/routes/${routeFile}"`)) return `/${manifest[`.svelte-kit/generated/client-optimized/nodes/${name}`].file}`;
	}
	throw new Error(`no built module for ${routeFile}`);
}
