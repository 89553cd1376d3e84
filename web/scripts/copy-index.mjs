// The desktop window opens index.html; a web server serves 200.html for unknown paths.
// Both names must hold the same bytes.
import { copyFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const build = process.env.NUVRA_WEB_OUT_DIR || fileURLToPath(new URL('../build/', import.meta.url));
if (!existsSync(join(build, '200.html'))) {
	console.error(`copy-index: ${join(build, '200.html')} is missing; did the build run?`);
	process.exit(1);
}
copyFileSync(join(build, '200.html'), join(build, 'index.html'));
