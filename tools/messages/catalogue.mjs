// Message catalogue compiler: reads the per-area sources (English and French side by side)
// and emits one plain function per message. All checks run here so a bad text fails the
// build instead of reaching a user.

/** The parameter names a message may use. A new one is added here on purpose, never by accident. */
export const PARAMETER_KEYS = new Set([
  'term',
  'count',
  'label',
  'current',
  'date',
  'deadline',
  'index',
  'minutes',
  'previous',
  'seconds',
  'amount',
  'available',
  'email',
  'page',
  'terms',
  'threshold',
  'title',
  'version',
  'welcome',
  'age',
  'currentVersion',
  'days',
  'documents',
  'duration',
  'expected',
  'hours',
  'id',
  'jurisdictions',
  'language',
  'locale',
  'max',
  'minSupportedVersion',
  'name',
  'percent',
  'query',
  'reward',
  'status',
  'subject',
  'total',
  'url',
  // Filled by the page from the deployment's support address, never written into a text.
  'supportEmail',
]);

export const LANGUAGES = ['en', 'fr'];
const ENTRY_FIELDS = new Set(['en', 'fr', 'markup', 'allow']);
const ALLOWANCES = new Set(['straight-quotes']);
const KEY_PATTERN = /^[a-z][a-z0-9_]*$/;
const PLACEHOLDER_NAME = /^[a-z][A-Za-z0-9]*$/;

/**
 * Splits a text into literal and placeholder pieces.
 * @returns {{pieces: Array<{kind: 'text'|'param', value: string}>, errors: string[]}}
 */
export function tokenize(text) {
  const pieces = [];
  const errors = [];
  let i = 0;
  let literal = '';
  while (i < text.length) {
    const ch = text[i];
    if (ch === '{') {
      const end = text.indexOf('}', i + 1);
      if (end < 0) {
        errors.push(`unclosed "{" at ${i}`);
        literal += text.slice(i);
        break;
      }
      const name = text.slice(i + 1, end);
      if (!PLACEHOLDER_NAME.test(name)) errors.push(`bad placeholder "{${name}}"`);
      else if (!PARAMETER_KEYS.has(name)) errors.push(`unknown placeholder "{${name}}"`);
      if (literal) pieces.push({ kind: 'text', value: literal });
      literal = '';
      pieces.push({ kind: 'param', value: name });
      i = end + 1;
      continue;
    }
    if (ch === '}') errors.push(`stray "}" at ${i}`);
    literal += ch;
    i += 1;
  }
  if (literal) pieces.push({ kind: 'text', value: literal });
  return { pieces, errors };
}

/** Typography habits of the catalogue, checked on every text. */
export function typographyErrors(lang, text, allow = []) {
  const errors = [];
  const plain = text.replace(/\{[^}]*\}/g, 'X');
  if (plain.includes('\u2019') && plain.includes("'")) errors.push("mixes ’ and ' in one text");
  if (lang === 'fr') {
    for (const m of plain.matchAll(/(.)([:?!%])/gu)) {
      const [, before, mark] = m;
      const after = plain[m.index + 2] ?? '';
      if (before === ' ') continue;
      if (mark === ':' && /\d/.test(before) && /\d/.test(after)) continue; // a time such as 10:30
      if (mark === ':' && after === '/') continue; // a URL scheme
      if (before === '\u00a0' || before === '\u202f') errors.push(`"${mark}" after a non-breaking space; use an ordinary space`);
      else errors.push(`"${mark}" needs an ordinary space before it`);
    }
    for (const m of plain.matchAll(/«(.?)/gu)) if (m[1] !== ' ') errors.push('"«" needs an ordinary space after it');
    for (const m of plain.matchAll(/(.?)»/gu)) if (m[1] !== ' ') errors.push('"»" needs an ordinary space before it');
  }
  if (lang === 'en' && plain.includes('"') && !allow.includes('straight-quotes'))
    errors.push('straight double quotes in English; use “ and ”');
  return errors;
}

/** Markup of the few emphasis messages: only balanced, unnested <strong> elements. */
export function markupPieces(pieces) {
  const out = [];
  const errors = [];
  let strong = false;
  for (const piece of pieces) {
    if (piece.kind === 'param') {
      out.push({ ...piece, strong });
      continue;
    }
    const parts = piece.value.split(/(<\/?strong>)/);
    for (const part of parts) {
      if (part === '<strong>') {
        if (strong) errors.push('nested <strong>');
        strong = true;
      } else if (part === '</strong>') {
        if (!strong) errors.push('</strong> without <strong>');
        strong = false;
      } else if (part) {
        if (/[<>]/.test(part)) errors.push(`markup other than <strong> in "${part}"`);
        out.push({ kind: 'text', value: part, strong });
      }
    }
  }
  if (strong) errors.push('unclosed <strong>');
  return { pieces: out, errors };
}

/**
 * Checks and compiles the sources.
 * @param {Array<{name: string, entries: Record<string, any>}>} sources one per screen area
 * @returns {{ok: boolean, errors: string[], messages: Map<string, any>}}
 */
export function compile(sources) {
  const errors = [];
  const messages = new Map();
  for (const { name: area, entries } of sources) {
    if (entries === null || typeof entries !== 'object' || Array.isArray(entries)) {
      errors.push(`${area}: the source must be an object of messages`);
      continue;
    }
    for (const [key, entry] of Object.entries(entries)) {
      const where = `${area}: ${key}`;
      if (!KEY_PATTERN.test(key)) errors.push(`${where}: key must be snake_case`);
      if (messages.has(key)) {
        errors.push(`${where}: key already defined in ${messages.get(key).area}`);
        continue;
      }
      if (entry === null || typeof entry !== 'object') {
        errors.push(`${where}: entry must be an object`);
        continue;
      }
      for (const field of Object.keys(entry)) if (!ENTRY_FIELDS.has(field)) errors.push(`${where}: unknown field "${field}"`);
      const allow = entry.allow ?? [];
      for (const a of allow) if (!ALLOWANCES.has(a)) errors.push(`${where}: unknown allowance "${a}"`);
      const texts = {};
      const params = new Set();
      let bad = false;
      for (const lang of LANGUAGES) {
        const text = entry[lang];
        if (typeof text !== 'string' || text.length === 0) {
          errors.push(`${where}: missing ${lang === 'en' ? 'English' : 'French'} text`);
          bad = true;
          continue;
        }
        const { pieces, errors: tokenErrors } = tokenize(text);
        for (const e of tokenErrors) errors.push(`${where} (${lang}): ${e}`);
        for (const e of typographyErrors(lang, text, allow)) errors.push(`${where} (${lang}): ${e}`);
        const hasTag = /<\/?[a-zA-Z]/.test(text);
        if (hasTag && entry.markup !== true) errors.push(`${where} (${lang}): markup in a plain-text message`);
        let compiled = pieces;
        if (entry.markup === true) {
          const m = markupPieces(pieces);
          for (const e of m.errors) errors.push(`${where} (${lang}): ${e}`);
          compiled = m.pieces;
        }
        for (const p of pieces) if (p.kind === 'param') params.add(p.value);
        texts[lang] = compiled;
        if (tokenErrors.length) bad = true;
      }
      if (!bad) messages.set(key, { area, texts, params: [...params].sort(), markup: entry.markup === true });
    }
  }
  return { ok: errors.length === 0, errors, messages };
}

const q = (s) => JSON.stringify(s);

function plainExpression(pieces, markup) {
  if (pieces.length === 0) return '""';
  const parts = [];
  let open = false;
  for (const p of pieces) {
    if (markup && p.strong !== open) {
      parts.push(q(p.strong ? '<strong>' : '</strong>'));
      open = p.strong;
    }
    if (p.kind === 'text') parts.push(q(p.value));
    else parts.push(markup ? `escapeHtml(params.${p.value})` : `String(params.${p.value})`);
  }
  if (open) parts.push(q('</strong>'));
  return parts.join(' + ');
}

function partsExpression(pieces) {
  const items = pieces.map((p) => {
    const value = p.kind === 'text' ? q(p.value) : `String(params.${p.value})`;
    return `{ strong: ${p.strong ? 'true' : 'false'}, value: ${value} }`;
  });
  return `[${items.join(', ')}]`;
}

/** Emits the ES module and its declarations. */
export function emit(messages) {
  const js = [
    '// Generated from src/lib/i18n/messages/*.json. Do not edit.',
    "import { currentLocale, escapeHtml } from '../runtime';",
    '',
  ];
  const dts = [
    '// Generated from src/lib/i18n/messages/*.json. Do not edit.',
    "import type { Locale, MessagePart } from '../runtime';",
    '',
  ];
  const keys = [...messages.keys()].sort();
  for (const key of keys) {
    const { texts, params, markup } = messages.get(key);
    const sig = params.length ? `params: { ${params.map((p) => `${p}: string | number`).join('; ')} }` : 'params?: Record<string, never>';
    const pick = (expr) =>
      `(options?.locale ?? currentLocale()) === "en" ? ${plainExpression(texts.en, markup)} : ${plainExpression(texts.fr, markup)}`;
    js.push(`export const ${key} = /* @__NO_SIDE_EFFECTS__ */ (params, options) => ${pick()};`);
    dts.push(`export declare const ${key}: (${sig}, options?: { locale?: Locale }) => string;`);
    if (markup) {
      js.push(
        `export const ${key}__parts = /* @__NO_SIDE_EFFECTS__ */ (params, options) => (options?.locale ?? currentLocale()) === "en" ? ${partsExpression(texts.en)} : ${partsExpression(texts.fr)};`,
      );
      dts.push(`export declare const ${key}__parts: (${sig}, options?: { locale?: Locale }) => MessagePart[];`);
    }
  }
  js.push('');
  dts.push('');
  return { js: js.join('\n'), dts: dts.join('\n') };
}
