// A minimal WebSocket client for the tests (node 20 has none): TLS connect, the upgrade,
// masked frames out, frames in. `messages` collects every text frame parsed as JSON.
import { randomBytes } from 'node:crypto';
import tls from 'node:tls';
import { acceptKey } from '../src/websocket.mjs';

export function connectWs({ port, ca, path, origin }) {
  return new Promise((resolve, reject) => {
    const key = randomBytes(16).toString('base64');
    const socket = tls.connect({ host: '127.0.0.1', port, ca, servername: 'localhost' }, () => {
      socket.write(
        [
          `GET ${path} HTTP/1.1`,
          `Host: localhost:${port}`,
          'Upgrade: websocket',
          'Connection: Upgrade',
          `Sec-WebSocket-Key: ${key}`,
          'Sec-WebSocket-Version: 13',
          ...(origin ? [`Origin: ${origin}`] : []),
          '',
          '',
        ].join('\r\n'),
      );
    });
    let buffer = Buffer.alloc(0);
    let open = false;
    const ws = {
      messages: [],
      closed: false,
      closeCode: null,
      waiters: [],
      sendFrame(opcode, payload, { mask = true } = {}) {
        const length = payload.length;
        const head =
          length < 126
            ? Buffer.from([0x80 | opcode, (mask ? 0x80 : 0) | length])
            : length < 65536
              ? Buffer.from([0x80 | opcode, (mask ? 0x80 : 0) | 126, length >> 8, length & 0xff])
              : (() => {
                  const h = Buffer.alloc(10);
                  h[0] = 0x80 | opcode;
                  h[1] = (mask ? 0x80 : 0) | 127;
                  h.writeBigUInt64BE(BigInt(length), 2);
                  return h;
                })();
        if (!mask) return socket.write(Buffer.concat([head, payload]));
        const m = randomBytes(4);
        const body = Buffer.from(payload);
        for (let i = 0; i < body.length; i++) body[i] ^= m[i & 3];
        socket.write(Buffer.concat([head, m, body]));
      },
      sendJson(value) {
        ws.sendFrame(0x1, Buffer.from(JSON.stringify(value)));
      },
      sendAudio(bytes, options) {
        ws.sendFrame(0x2, Buffer.from(bytes), options);
      },
      close() {
        ws.sendFrame(0x8, Buffer.from([0x03, 0xe8]));
      },
      // Resolves once a message of this type arrived (or the socket closed).
      until(type, timeoutMs = 5000) {
        return new Promise((res, rej) => {
          const check = () => {
            const found = ws.messages.find((m) => m.type === type);
            if (found || ws.closed) {
              clearTimeout(timer);
              res(found ?? null);
              return true;
            }
            return false;
          };
          const timer = setTimeout(
            () => rej(new Error(`no "${type}" within ${timeoutMs} ms; got ${JSON.stringify(ws.messages)}`)),
            timeoutMs,
          );
          if (!check()) ws.waiters.push(check);
        });
      },
      closedPromise: null,
    };
    ws.closedPromise = new Promise((res) =>
      socket.on('close', () => {
        ws.closed = true;
        ws.waiters = ws.waiters.filter((w) => !w());
        res();
      }),
    );
    socket.on('error', (e) => (open ? null : reject(e)));
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!open) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('utf8');
        const status = Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1]);
        if (status !== 101) {
          const rest = buffer.subarray(end + 4).toString('utf8');
          socket.destroy();
          resolve({ refused: status, body: rest ? JSON.parse(rest) : null });
          return;
        }
        if (!head.includes(`Sec-WebSocket-Accept: ${acceptKey(key)}`)) return reject(new Error('bad accept key'));
        open = true;
        buffer = buffer.subarray(end + 4);
        resolve(ws);
      }
      while (buffer.length >= 2) {
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          at = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          at = 10;
        }
        if (buffer.length < at + length) return;
        const opcode = buffer[0] & 0x0f;
        const payload = buffer.subarray(at, at + length);
        buffer = buffer.subarray(at + length);
        if (opcode === 0x1) ws.messages.push(JSON.parse(payload.toString('utf8')));
        if (opcode === 0x8) ws.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        ws.waiters = ws.waiters.filter((w) => !w());
      }
    });
  });
}
