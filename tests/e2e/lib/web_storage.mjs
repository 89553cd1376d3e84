// The web view keeps a page's localStorage in its data folder and writes a change there a
// moment after the page makes it. A test that quits the app and expects the value back
// waits until the value is on disk, not for a guessed time.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitUntil } from './journey.mjs';

function filesUnder(dir) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((e) => (e.isDirectory() ? filesUnder(join(dir, e.name)) : [join(dir, e.name)]));
}

// The store holds the key as text and the value as UTF-16 (either may be UTF-8 in another
// engine version); a row is the key's bytes followed by the value's.
function needles(key, value) {
  const forms = (text) => [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  return forms(key).flatMap((k) => forms(value).map((v) => Buffer.concat([k, v])));
}

/**
 * Resolves once the app's web view has written the page's present values of `keys`
 * (localStorage) to disk; fails naming the first that never arrives.
 */
export async function localStorageOnDisk(app, keys, timeoutMs = 20_000) {
  const values = await app.script(`return ${JSON.stringify(keys)}.map((k) => localStorage.getItem(k));`);
  const dir = join(app.home, 'data', 'app.mynuvra.desktop', 'webview');
  for (const [i, key] of keys.entries()) {
    if (values[i] === null) throw new Error(`localStorage holds no ${key} to wait for`);
    const wanted = needles(key, values[i]);
    await waitUntil(
      `localStorage ${key}=${values[i]} written under ${dir}`,
      () =>
        filesUnder(dir).some((file) => {
          let bytes;
          try {
            bytes = readFileSync(file);
          } catch {
            return false; // replaced while listed
          }
          return wanted.some((n) => bytes.includes(n));
        }),
      timeoutMs,
    );
  }
}
