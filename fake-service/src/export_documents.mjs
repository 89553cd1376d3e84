// Small, valid documents of the two kinds the service exports, made from plain lines of
// text: a PDF (pdfkit, with embedded fonts that draw every character a note holds) and a
// minimal WordprocessingML package (a stored ZIP whose first entry is [Content_Types].xml).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import * as fontkit from 'fontkit';
import PDFDocument from 'pdfkit';

export const PDF_TYPE = 'application/pdf';
export const DOCX_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

const require = createRequire(import.meta.url);
// Text in DejaVu Sans (Latin, Greek, Cyrillic, typographic punctuation: Debian's
// fonts-dejavu-core, which scripts/setup installs), and what it lacks, emoji above all, in
// Noto Emoji (an npm package of this service's). Each character is drawn in the first that has it.
export const PDF_FONTS = [
  { name: 'text', file: '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf' },
  {
    name: 'emoji',
    file: join(dirname(require.resolve('@fontsource/noto-emoji/package.json')), 'files/noto-emoji-emoji-400-normal.woff'),
  },
];
let loaded = null;
function fonts() {
  loaded ??= PDF_FONTS.map(({ name, file }) => {
    const bytes = readFileSync(file);
    return { name, bytes, font: fontkit.create(bytes) };
  });
  return loaded;
}

// Joiners and variation selectors shape the character before them and draw nothing themselves.
const INVISIBLE = /^[\u200c\u200d\ufe00-\ufe0f]$/u;

/** A line as [{ font, text }] runs, each character in the first font that has a glyph for it. */
export function fontRuns(line) {
  const runs = [];
  for (const ch of line) {
    const code = ch.codePointAt(0);
    const last = runs.at(-1);
    let font = INVISIBLE.test(ch) && last ? last.font : fonts().find((f) => f.font.hasGlyphForCodePoint(code))?.name;
    font ??= PDF_FONTS[0].name;
    if (last?.font === font) last.text += ch;
    else runs.push({ font, text: ch });
  }
  return runs;
}

// pdfkit writes the document as it goes; everything is in its buffer once end() returns.
export function makePdf(lines) {
  const doc = new PDFDocument({ size: 'A4', margin: 56, info: { Producer: 'Nuvra local service', Creator: 'Nuvra local service' } });
  for (const { name, bytes } of fonts()) doc.registerFont(name, bytes);
  doc.fontSize(11);
  for (const line of lines) {
    const runs = fontRuns(line);
    if (!runs.length) {
      doc.moveDown();
      continue;
    }
    runs.forEach(({ font, text }, i) => doc.font(font).text(text, { continued: i < runs.length - 1, lineGap: 3 }));
  }
  doc.end();
  const chunks = [];
  for (let chunk; (chunk = doc.read()) !== null; ) chunks.push(chunk);
  return Buffer.concat(chunks);
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP of deflated entries with a fixed time stamp (so one input gives one file).
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  const DOS_TIME = 0;
  const DOS_DATE = ((2026 - 1980) << 9) | (1 << 5) | 1;
  for (const { name, data } of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const raw = Buffer.from(data);
    const packed = deflateRawSync(raw);
    const crc = crc32(raw);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(8, 8);
    local.writeUInt16LE(DOS_TIME, 10);
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt16LE(DOS_TIME, 12);
    central.writeUInt16LE(DOS_DATE, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

const xml = (text) =>
  text
    .replace(/[<>&"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' })[c])
    // Characters XML 1.0 cannot hold at all.
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, '');

export function makeDocx(lines) {
  const paragraphs = lines.map((l) => `<w:p><w:r><w:t xml:space="preserve">${xml(l)}</w:t></w:r></w:p>`).join('');
  return makeZip([
    {
      name: '[Content_Types].xml',
      data: '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    },
    {
      name: '_rels/.rels',
      data: '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    },
    {
      name: 'word/document.xml',
      data: `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${paragraphs}</w:body></w:document>`,
    },
  ]);
}
