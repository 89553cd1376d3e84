// The desktop window opens index.html; a web server serves 200.html for unknown paths.
// Both names must hold the same bytes.
import { copyFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const build = fileURLToPath(new URL('../build/', import.meta.url));
if (!existsSync(build + '200.html')) {
	console.error('copy-index: build/200.html is missing; did the build run?');
	process.exit(1);
}
copyFileSync(build + '200.html', build + 'index.html');
