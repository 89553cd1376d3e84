// A small server side of the WebSocket protocol (RFC 6455) over a socket node handed us on
// 'upgrade': the handshake, masked client frames (text, binary, close, ping), fragmented
// messages, and unmasked server frames. Enough for the dictation stream; nothing else.
import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 4 * 1024 * 1024;

export function acceptKey(key) {
  return createHash('sha1')
    .update(key + GUID)
    .digest('base64');
}

// Answers the upgrade request with 101, or refuses it with an HTTP status and JSON body.
export function refuseUpgrade(socket, status, body, headers = {}) {
  const text = JSON.stringify(body);
  const lines = [
    `HTTP/1.1 ${status} ${status === 401 ? 'Unauthorized' : status === 403 ? 'Forbidden' : status === 404 ? 'Not Found' : 'Bad Request'}`,
    'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(text)}`,
    'Connection: close',
  ];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  socket.end(`${lines.join('\r\n')}\r\n\r\n${text}`);
}

export class WebSocketConnection extends EventEmitter {
  constructor(req, socket, head) {
    super();
    this.socket = socket;
    this.buffer = head?.length ? Buffer.from(head) : Buffer.alloc(0);
    this.fragments = null;
    this.closed = false;
    this.unmaskedFrames = 0;
    const key = req.headers['sec-websocket-key'];
    socket.setNoDelay(true);
    socket.write(
      [
        'HTTP/1.1 101 Switching Protocols',
        'Upgrade: websocket',
        'Connection: Upgrade',
        `Sec-WebSocket-Accept: ${acceptKey(key)}`,
        '',
        '',
      ].join('\r\n'),
    );
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.#parse();
    });
    socket.on('close', () => this.#gone());
    socket.on('error', () => this.#gone());
    if (this.buffer.length) queueMicrotask(() => this.#parse());
  }

  static isUpgrade(req) {
    return (
      String(req.headers.upgrade ?? '').toLowerCase() === 'websocket' &&
      typeof req.headers['sec-websocket-key'] === 'string' &&
      req.headers['sec-websocket-version'] === '13'
    );
  }

  #gone() {
    if (this.closed) return;
    this.closed = true;
    this.emit('close');
  }

  #parse() {
    while (this.buffer.length >= 2) {
      const b0 = this.buffer[0];
      const b1 = this.buffer[1];
      const fin = (b0 & 0x80) !== 0;
      const opcode = b0 & 0x0f;
      const masked = (b1 & 0x80) !== 0;
      let length = b1 & 0x7f;
      let at = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (length > MAX_MESSAGE) return this.close(1009, 'message too big');
      const need = at + (masked ? 4 : 0) + length;
      if (this.buffer.length < need) return;
      let payload = Buffer.from(this.buffer.subarray(at + (masked ? 4 : 0), need));
      if (masked) {
        const mask = this.buffer.subarray(at, at + 4);
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      } else {
        this.unmaskedFrames++;
      }
      this.buffer = this.buffer.subarray(need);
      this.#frame(fin, opcode, payload);
      if (this.closed) return;
    }
  }

  #frame(fin, opcode, payload) {
    if (opcode === 0x8) {
      this.emit('peer-close', payload.length >= 2 ? payload.readUInt16BE(0) : 1005);
      this.close(1000);
      return;
    }
    if (opcode === 0x9) return this.#send(0xa, payload);
    if (opcode === 0xa) return;
    if (opcode === 0x1 || opcode === 0x2) {
      if (fin) return this.emit('message', { binary: opcode === 0x2, data: payload });
      this.fragments = { binary: opcode === 0x2, parts: [payload] };
      return;
    }
    if (opcode === 0x0 && this.fragments) {
      this.fragments.parts.push(payload);
      if (fin) {
        const { binary, parts } = this.fragments;
        this.fragments = null;
        this.emit('message', { binary, data: Buffer.concat(parts) });
      }
    }
  }

  #send(opcode, payload) {
    if (this.closed || this.socket.destroyed) return;
    const length = payload.length;
    const header =
      length < 126
        ? Buffer.from([0x80 | opcode, length])
        : length < 65536
          ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
          : (() => {
              const h = Buffer.alloc(10);
              h[0] = 0x80 | opcode;
              h[1] = 127;
              h.writeBigUInt64BE(BigInt(length), 2);
              return h;
            })();
    this.socket.write(Buffer.concat([header, payload]));
  }

  sendText(text) {
    this.#send(0x1, Buffer.from(text, 'utf8'));
  }

  sendJson(value) {
    this.sendText(JSON.stringify(value));
  }

  close(code = 1000, reason = '') {
    if (this.closed) return;
    const body = Buffer.alloc(2 + Buffer.byteLength(reason));
    body.writeUInt16BE(code, 0);
    body.write(reason, 2);
    this.#send(0x8, body);
    this.closed = true;
    this.socket.end();
    this.emit('close');
  }

  // Drops the connection without a close frame, as a network failure would.
  drop() {
    this.closed = true;
    this.socket.destroy();
    this.emit('close');
  }
}
