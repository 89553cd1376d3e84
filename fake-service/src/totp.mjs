// Time-based one-time codes (RFC 6238 over RFC 4226): six digits, 30-second steps, SHA-1,
// the way authenticator apps compute them from a base32 secret.
import { createHmac, randomBytes, randomInt } from 'node:crypto';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
export const STEP_SECONDS = 30;

export function base32Encode(bytes) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(value << (5 - bits)) & 31];
  return out;
}

export function base32Decode(text) {
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '').toUpperCase()) {
    const index = ALPHABET.indexOf(ch);
    if (index < 0) throw new Error('not base32');
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export const newSecret = () => base32Encode(randomBytes(20));

export function hotp(secret, counter) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const digest = createHmac('sha1', base32Decode(secret)).update(message).digest();
  const offset = digest[digest.length - 1] & 15;
  const number = digest.readUInt32BE(offset) & 0x7fffffff;
  return String(number % 1_000_000).padStart(6, '0');
}

export const stepAt = (ms) => Math.floor(ms / 1000 / STEP_SECONDS);
export const totp = (secret, ms = Date.now()) => hotp(secret, stepAt(ms));

// The step a code belongs to (one step of clock drift either way), or null.
export function matchingStep(secret, code, ms = Date.now()) {
  if (!/^\d{6}$/.test(String(code))) return null;
  const now = stepAt(ms);
  for (const step of [now, now - 1, now + 1]) if (hotp(secret, step) === code) return step;
  return null;
}

// Ten single-use recovery codes of eight digits.
export const newRecoveryCodes = () => Array.from({ length: 10 }, () => String(randomInt(100_000_000)).padStart(8, '0'));

export const totpUrl = (secret, email) =>
  `otpauth://totp/Nuvra:${encodeURIComponent(email)}?secret=${secret}&issuer=Nuvra&algorithm=SHA1&digits=6&period=${STEP_SECONDS}`;
