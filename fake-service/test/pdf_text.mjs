// What a PDF of the service's shows, read back the way a viewer maps glyphs to text: each
// font's ToUnicode map applied to the glyph codes its content streams draw. Lines are the
// drawn runs grouped by their baseline, top to bottom; `notdef` counts glyphs drawn as the
// font's missing-glyph box.
import { inflateSync } from 'node:zlib';

function objects(pdf) {
  const text = pdf.toString('latin1');
  const found = new Map();
  for (const m of text.matchAll(/(\d+) 0 obj\n([^]*?)\nendobj/g)) {
    const [head, raw] = m[2].split(/\nstream\n/);
    let stream = null;
    if (raw !== undefined) {
      const bytes = Buffer.from(raw.replace(/\nendstream$/, ''), 'latin1');
      stream = (/\/FlateDecode/.test(head) ? inflateSync(bytes) : bytes).toString('latin1');
    }
    found.set(Number(m[1]), { head, stream });
  }
  return found;
}

const utf16 = (hex) => String.fromCharCode(...hex.match(/[0-9a-f]{4}/gi).map((h) => parseInt(h, 16)));

// { code: text } of a ToUnicode CMap (bfchar entries and bfrange entries of both forms).
function toUnicode(cmap) {
  const map = new Map();
  for (const block of cmap.matchAll(/beginbfchar([^]*?)endbfchar/g))
    for (const [, code, to] of block[1].matchAll(/<([0-9a-f]+)>\s*<([0-9a-f ]+)>/gi)) map.set(parseInt(code, 16), utf16(to));
  for (const block of cmap.matchAll(/beginbfrange([^]*?)endbfrange/g))
    for (const [, from, to, list, start] of block[1].matchAll(/<([0-9a-f]+)>\s*<([0-9a-f]+)>\s*(?:\[([^\]]*)\]|<([0-9a-f ]+)>)/gi)) {
      const first = parseInt(from, 16);
      if (list !== undefined) [...list.matchAll(/<([0-9a-f ]+)>/gi)].forEach(([, t], i) => map.set(first + i, utf16(t)));
      else
        for (let c = first; c <= parseInt(to, 16); c += 1)
          map.set(c, utf16(start.slice(0, -4) + (parseInt(start.slice(-4), 16) + c - first).toString(16).padStart(4, '0')));
    }
  return map;
}

export function pdfText(pdf) {
  const all = objects(pdf);
  const ref = (head, key) => Number(new RegExp(`/${key} (\\d+) 0 R`).exec(head)?.[1]);
  const runs = [];
  let notdef = 0;
  let page = -1;
  for (const { head } of all.values()) {
    if (!/\/Type \/Page\b/.test(head)) continue;
    page += 1;
    const resources = all.get(ref(head, 'Resources'))?.head ?? head;
    const fontDict = /\/Font <<([^>]*)>>/.exec(resources)?.[1] ?? '';
    const maps = new Map();
    for (const [, name, n] of fontDict.matchAll(/\/(\w+) (\d+) 0 R/g)) {
      const font = all.get(Number(n)).head;
      const cmap = all.get(ref(font, 'ToUnicode'));
      maps.set(name, cmap ? toUnicode(cmap.stream) : new Map());
    }
    const content = all.get(ref(head, 'Contents')).stream;
    let map = null;
    let y = 0;
    for (const [, tm, font, shown] of content.matchAll(/1 0 0 1 \S+ (\S+) Tm|\/(\w+) \S+ Tf|\[([^\]]*)\] TJ/g)) {
      if (tm) y = Math.round(Number(tm));
      else if (font) map = maps.get(font);
      else {
        let text = '';
        for (const [, hex] of shown.matchAll(/<([0-9a-f]*)>/gi))
          for (const code of hex.match(/[0-9a-f]{4}/gi) ?? []) {
            const glyph = parseInt(code, 16);
            if (glyph === 0) notdef += 1;
            text += map.get(glyph) ?? '\ufffd';
          }
        runs.push({ page, y, text });
      }
    }
  }
  const lines = new Map();
  for (const { page, y, text } of runs) {
    const key = `${page} ${y}`;
    lines.set(key, { page, y, text: (lines.get(key)?.text ?? '') + text });
  }
  return { lines: [...lines.values()].sort((a, b) => a.page - b.page || b.y - a.y).map((l) => l.text), notdef, pages: page + 1 };
}
