// The release host: serves a folder of update files (latest.json and the signed archives a
// test made with minisign and its own key) under /desktop/releases/, where the dev
// deployment's updater endpoint points, with the download faults an updater must survive. Configured through the control API:
//   PUT /__control/releases {dir, stallAfterBytes, truncateAfterBytes, redirect, chunked, bytesPerSecond, endless}
//     dir               the folder served (null: nothing is served)
//     stallAfterBytes   archives (any file but latest.json): send this many bytes, then nothing
//     truncateAfterBytes archives: announce the full length, send this many bytes, close
//     redirect          {from: "<name>", to: "<absolute URL>", status?: 302}
//     chunked           archives go without Content-Length
//     bytesPerSecond    archives are paced to about this rate
//     endless           archives never end: bytes without Content-Length until the client leaves
//   GET /__control/releases  the configuration and the request counts per file.
import fs from 'node:fs';
import path from 'node:path';

const DEFAULTS = {
  dir: null,
  stallAfterBytes: null,
  truncateAfterBytes: null,
  redirect: null,
  chunked: false,
  bytesPerSecond: null,
  endless: false,
};

export class Releases {
  constructor(dir = null) {
    this.initialDir = dir;
    this.reset();
  }

  reset() {
    this.config = { ...DEFAULTS, dir: this.initialDir };
    this.requests = {};
  }

  control(method, data) {
    if (method === 'PUT') this.config = { ...DEFAULTS, ...data };
    return { status: 200, json: { ...this.config, requests: this.requests }, headers: {} };
  }

  // Answers GET /desktop/releases/<name>; returns true when it did.
  handle(req, res, pathname, held) {
    if (!pathname.startsWith('/desktop/releases/')) return false;
    const name = decodeURIComponent(pathname.slice('/desktop/releases/'.length));
    this.requests[name] = (this.requests[name] ?? 0) + 1;
    const reply = (status, text) => {
      // The manifest's "no release is published" is described without a body.
      if (status === 404 && name === 'latest.json') text = '';
      res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text) });
      res.end(text);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') return (reply(405, 'Method not allowed.'), true);
    const { dir, redirect } = this.config;
    if (redirect && redirect.from === name) {
      res.writeHead(redirect.status ?? 302, { location: redirect.to, 'content-length': 0 });
      res.end();
      return true;
    }
    if (!dir || !/^[A-Za-z0-9._-]+$/.test(name)) return (reply(404, 'Not found.'), true);
    const file = path.join(dir, name);
    let body;
    try {
      body = fs.readFileSync(file);
    } catch {
      return (reply(404, 'Not found.'), true);
    }
    const type = name.endsWith('.json') ? 'application/json' : 'application/gzip';
    if (name === 'latest.json') {
      res.writeHead(200, { 'content-type': type, 'content-length': body.length });
      res.end(body);
      return true;
    }
    const { stallAfterBytes, truncateAfterBytes, chunked, bytesPerSecond, endless } = this.config;
    if (endless) {
      res.writeHead(200, { 'content-type': type });
      const block = Buffer.alloc(1 << 20, 0x5a);
      const pump = () => {
        while (!res.destroyed && res.write(block));
        if (!res.destroyed) res.once('drain', pump);
      };
      pump();
      return true;
    }
    const headers = { 'content-type': type };
    if (!chunked) headers['content-length'] = body.length;
    res.writeHead(200, headers);
    if (stallAfterBytes !== null && stallAfterBytes !== undefined) {
      res.write(body.subarray(0, stallAfterBytes));
      held.add(res);
      res.on('close', () => held.delete(res));
      return true;
    }
    if (truncateAfterBytes !== null && truncateAfterBytes !== undefined) {
      res.write(body.subarray(0, truncateAfterBytes), () => setTimeout(() => req.socket.destroy(), 20));
      return true;
    }
    if (bytesPerSecond) {
      const step = Math.max(1024, Math.floor(bytesPerSecond / 20));
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        res.write(body.subarray(at, at + step));
        at += step;
        if (at >= body.length) {
          clearInterval(timer);
          res.end();
        }
      }, 50);
      return true;
    }
    res.end(body);
    return true;
  }
}
