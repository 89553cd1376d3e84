// Helpers for writing C++ source text.
import fs from 'node:fs';
import path from 'node:path';

// A C++ narrow string literal holding exactly these bytes (UTF-8 for JS strings). Octal
// escapes are used for everything outside printable ASCII: unlike \x they never swallow
// the following character.
export function cppString(value) {
  const bytes = typeof value === 'string' ? Buffer.from(value, 'utf8') : Buffer.from(value);
  let out = '"';
  for (const b of bytes) {
    if (b === 0x22) out += '\\"';
    else if (b === 0x5c) out += '\\\\';
    else if (b === 0x3f)
      out += '\\?'; // keeps "??x" from ever reading as a trigraph
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

// A std::string_view literal (the length travels with it, so embedded NULs survive).
export function cppView(value) {
  return `std::string_view { ${cppString(value)}, ${Buffer.byteLength(typeof value === 'string' ? Buffer.from(value, 'utf8') : value)} }`;
}

export function cppIdentifier(name) {
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) throw new Error(`not a C++ identifier: ${name}`);
  return name;
}

// Writes only when the content differs, so an unchanged output does not trigger recompiles.
export function writeIfChanged(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  try {
    const old = fs.readFileSync(file);
    if (old.equals(Buffer.isBuffer(content) ? content : Buffer.from(content))) return false;
  } catch {
    // absent: write it
  }
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, content);
  fs.renameSync(tmp, file);
  return true;
}
