// Serves a built front end (web/build) at the service's own origin, for browser-flavour runs:
// the page, its cookies and the API share one origin, as on the real web domain.
import fs from 'node:fs';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

export function staticSite(root) {
  const base = path.resolve(root);
  return (pathname) => {
    let decoded;
    try {
      decoded = decodeURIComponent(pathname);
    } catch {
      return null;
    }
    const rel = decoded.replace(/\/$/, '').replace(/^\//, '') || 'index.html';
    for (const candidate of [rel, `${rel}.html`, `${rel}/index.html`, 'index.html']) {
      const full = path.resolve(base, candidate);
      if (full !== base && !full.startsWith(`${base}${path.sep}`)) continue;
      if (fs.existsSync(full) && fs.statSync(full).isFile()) {
        const type =
          TYPES[path.extname(candidate === 'index.html' ? full : `/${rel}`)] ?? TYPES[path.extname(full)] ?? 'application/octet-stream';
        return { status: 200, bytes: fs.readFileSync(full), headers: { 'content-type': type, 'cache-control': 'no-store' } };
      }
    }
    return null;
  };
}
