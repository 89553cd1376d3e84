// Small helpers over node:http requests and replies.
import { createHash } from 'node:crypto';

export function readBody(req, limit = 8 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A reply is plain data until it is written, so faults can replace or delay it.
export const json = (status, value, headers = {}) => ({ status, json: value, headers });
export const text = (status, value, headers = {}) => ({ status, text: value, headers });
export const bytes = (status, value, headers = {}) => ({ status, bytes: value, headers });
export const error = (status, code, message) => json(status, message === undefined ? { code } : { code, message });

export function writeReply(res, reply) {
  let body = Buffer.alloc(0);
  const headers = { ...reply.headers };
  if (reply.json !== undefined) {
    body = Buffer.from(JSON.stringify(reply.json));
    headers['content-type'] ??= 'application/json';
  } else if (reply.text !== undefined) {
    body = Buffer.from(reply.text);
    headers['content-type'] ??= 'text/plain; charset=utf-8';
  } else if (reply.bytes !== undefined) {
    body = Buffer.from(reply.bytes);
    headers['content-type'] ??= 'application/octet-stream';
  }
  headers['content-length'] = body.length;
  res.writeHead(reply.status, headers);
  res.end(body);
}

export function parseJson(buffer) {
  try {
    return { ok: true, value: JSON.parse(buffer.toString('utf8')) };
  } catch (e) {
    return { ok: false, error: e.message };
  }
}
