// Finds the inline <script> elements of an HTML document and the exact text a web view
// hashes for each one when it checks the page's content security policy.
//
// This is a strict scanner of the HTML tokenizer's states that matter here (text, comments,
// markup declarations, tags with quoted attributes, raw-text elements), not a full parser.
// What it cannot decide exactly (escaped script data, a script inside <svg>/<math>) makes
// it throw: a build that fails is better than a hash the web view would not match.

const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'plaintext']);
const FOREIGN = new Set(['svg', 'math']);
const SPACE = /[\t\n\f\r ]/;

// The input-stream preprocessing every HTML parser applies before tokenizing: CR LF and
// lone CR become LF. Script text is hashed after it.
export function normalizeNewlines(text) {
  return text.replace(/\r\n?/g, '\n');
}

// bytes: Buffer or Uint8Array of the file. Returns [{ text, offset }] of every inline script
// (no src attribute) in document order; offset is into the normalized text.
export function inlineScripts(bytes) {
  // A web view decodes a page's invalid UTF-8 to U+FFFD before hashing; so do we.
  let text = new TextDecoder('utf-8', { fatal: false, ignoreBOM: false }).decode(bytes);
  text = normalizeNewlines(text);
  const scripts = [];
  // ASCII-only folding keeps offsets aligned (full Unicode lower-casing can change lengths).
  const lower = text.replace(/[A-Z]+/g, (m) => m.toLowerCase());
  let i = 0;
  let foreign = 0; // depth of <svg>/<math> elements
  const n = text.length;
  while (i < n) {
    const lt = text.indexOf('<', i);
    if (lt < 0) break;
    i = lt;
    if (text.startsWith('<!--', i)) {
      const end = text.indexOf('-->', i + 4);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (text[i + 1] === '!' || text[i + 1] === '?') {
      const end = text.indexOf('>', i + 2);
      i = end < 0 ? n : end + 1;
      continue;
    }
    const closing = text[i + 1] === '/';
    const nameStart = i + (closing ? 2 : 1);
    if (!/[A-Za-z]/.test(text[nameStart] ?? '')) {
      i += 1; // a lone '<' is text
      continue;
    }
    const tag = readTag(text, nameStart);
    i = tag.end;
    if (FOREIGN.has(tag.name)) {
      if (closing) foreign = Math.max(0, foreign - 1);
      else if (!tag.selfClosing) foreign += 1;
      continue;
    }
    if (closing) continue;
    if (foreign > 0) {
      // Inside <svg>/<math> the parser's rules differ (CDATA, character references in scripts).
      if (tag.name === 'script')
        throw new Error(`a <script> inside <svg> or <math> at offset ${lt} is not supported by the script scanner`);
      continue;
    }
    if (!RAW_TEXT.has(tag.name)) continue;
    if (tag.name === 'plaintext') break;
    const close = findEndTag(lower, tag.name, i);
    const body = text.slice(i, close.start);
    if (tag.name === 'script' && !tag.attributes.has('src')) {
      if (body.includes('<!--')) {
        throw new Error(`inline script at offset ${i} holds "<!--", whose escaped parsing the scanner does not model`);
      }
      scripts.push({ text: body.replace(/\0/g, '\uFFFD'), offset: i });
    }
    i = close.end;
  }
  return scripts;
}

function readTag(text, start) {
  let i = start;
  while (i < text.length && !SPACE.test(text[i]) && text[i] !== '/' && text[i] !== '>') i += 1;
  const name = text.slice(start, i).toLowerCase();
  const attributes = new Map();
  for (;;) {
    while (i < text.length && (SPACE.test(text[i]) || text[i] === '/')) i += 1;
    if (i >= text.length) throw new Error(`unterminated <${name}> tag`);
    if (text[i] === '>') return { name, attributes, selfClosing: text[i - 1] === '/', end: i + 1 };
    const attrStart = i;
    i += 1; // the first character may be '=' and still belongs to the name
    while (i < text.length && !SPACE.test(text[i]) && !'/>='.includes(text[i])) i += 1;
    const attr = text.slice(attrStart, i).toLowerCase();
    while (i < text.length && SPACE.test(text[i])) i += 1;
    let value = '';
    if (text[i] === '=') {
      i += 1;
      while (i < text.length && SPACE.test(text[i])) i += 1;
      const quote = text[i];
      if (quote === '"' || quote === "'") {
        const end = text.indexOf(quote, i + 1);
        if (end < 0) throw new Error(`unterminated attribute value in <${name}>`);
        value = text.slice(i + 1, end);
        i = end + 1;
      } else {
        const s = i;
        while (i < text.length && !SPACE.test(text[i]) && text[i] !== '>') i += 1;
        value = text.slice(s, i);
      }
    }
    if (!attributes.has(attr)) attributes.set(attr, value); // the first of duplicates wins
  }
}

// The end tag of a raw-text element: "</name" followed by a space, '/' or '>'.
function findEndTag(lower, name, from) {
  let i = from;
  for (;;) {
    const at = lower.indexOf(`</${name}`, i);
    if (at < 0) throw new Error(`<${name}> at offset ${from} is never closed`);
    const after = lower[at + 2 + name.length];
    if (after === undefined || after === '>' || after === '/' || SPACE.test(after)) {
      const gt = lower.indexOf('>', at);
      return { start: at, end: gt < 0 ? lower.length : gt + 1 };
    }
    i = at + 1;
  }
}
