#!/usr/bin/env node
// Compiles web/src/lib/i18n/messages/*.json into web/src/lib/i18n/generated/messages.{js,d.ts}.
// Exits non-zero, listing every problem, when a source breaks a rule.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile, emit } from './catalogue.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const defaultWeb = resolve(here, '../../web');

/** Reads every source of the folder, one per screen area. */
export function readSources(dir) {
  return readdirSync(dir)
    .filter((f) => f.endsWith('.json'))
    .sort()
    .map((file) => {
      const text = readFileSync(join(dir, file), 'utf8');
      return { name: file.replace(/\.json$/, ''), entries: JSON.parse(text), text };
    });
}

/** Keys written twice in one source: JSON.parse would silently keep the last. */
export function topLevelDuplicates(text) {
  const keys = [];
  let depth = 0;
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      const str = text.slice(i + 1, j);
      let k = j + 1;
      while (/\s/.test(text[k] ?? '')) k += 1;
      if (depth === 1 && text[k] === ':') keys.push(str);
      i = j + 1;
      continue;
    }
    if (ch === '{' || ch === '[') depth += 1;
    if (ch === '}' || ch === ']') depth -= 1;
    i += 1;
  }
  const seen = new Set();
  return keys.filter((k) => (seen.has(k) ? true : (seen.add(k), false)));
}

export function generate(webDir = defaultWeb) {
  const dir = join(webDir, 'src/lib/i18n/messages');
  const sources = readSources(dir);
  const { errors, messages } = compile(sources);
  for (const s of sources) for (const d of topLevelDuplicates(s.text)) errors.unshift(`${s.name}: ${d}: key written twice`);
  if (errors.length) return { ok: false, errors, count: messages.size };
  const { js, dts } = emit(messages);
  const out = join(webDir, 'src/lib/i18n/generated');
  if (!existsSync(out)) mkdirSync(out, { recursive: true });
  // Rewrite only on change so a dev server does not reload for nothing.
  for (const [file, body] of [
    ['messages.js', js],
    ['messages.d.ts', dts],
  ]) {
    const path = join(out, file);
    if (!existsSync(path) || readFileSync(path, 'utf8') !== body) writeFileSync(path, body);
  }
  return { ok: true, errors: [], count: messages.size };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const result = generate(process.argv[2] ? resolve(process.argv[2]) : defaultWeb);
  if (!result.ok) {
    console.error(`messages: ${result.errors.length} problem(s):\n  ${result.errors.join('\n  ')}`);
    process.exit(1);
  }
  console.log(`messages: ${result.count} messages compiled`);
}
