// 16-bit WAV files of the synthetic microphone and what the recorder makes of them.
import { readFileSync } from 'node:fs';

// What the recorder makes of 16 kHz s16 input: each sample to float (x / 32768) and back
// to s16 (scaled by 32767 above zero, 32768 below, truncated toward zero).
export function canonical(source) {
  const out = Buffer.alloc(source.length);
  for (let i = 0; i + 1 < source.length; i += 2) {
    const c = Math.fround(source.readInt16LE(i) / 32768);
    out.writeInt16LE(Math.trunc(Math.fround(c * (c < 0 ? 32768 : 32767))), i);
  }
  return out;
}

// The PCM of a 16-bit mono WAV written by sox (its data chunk, wherever it starts).
export function wavData(path) {
  const file = readFileSync(path);
  let at = 12;
  while (at + 8 <= file.length) {
    const id = file.toString('ascii', at, at + 4);
    const size = file.readUInt32LE(at + 4);
    if (id === 'data') return file.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk in ' + path);
}
