// Dictation: the REST calls that open and abandon a dictation, and its WebSocket on the same
// TLS listener. The socket checks the client strictly (token once, audio frames of an even
// length up to 32,768 bytes at no more than 16 kHz mono i16 real time, then exactly one end
// message) and answers with scripted interim and final text. A test scripts the text, an
// error, a slow result or a dropped connection through /__control/dictation.
import { randomBytes, randomUUID } from 'node:crypto';
import { error, json } from './http_util.mjs';
import { refuseUpgrade, WebSocketConnection } from './websocket.mjs';

export const DICTATION_SOCKET_PATH = /^\/ws\/v3\/dictations\/([^/]+)\/$/;
export const MAX_AUDIO_FRAME = 32768;
const BYTES_PER_SECOND = 32000; // 16 kHz, 16-bit, mono
const RATE_SLACK_SECONDS = 2; // the client may send what it captured while connecting

const DEFAULT_SCRIPT = Object.freeze({
  segments: ['This week we discussed coping strategies.', 'The patient reports better sleep.'],
  formatted: 'This week we discussed coping strategies. The patient reports better sleep.',
  maxDurationSeconds: 300,
  resultTimeoutSeconds: 45,
  segmentEveryBytes: BYTES_PER_SECOND, // one segment per second of audio in live_raw
  readyDelayMs: 0,
  resultDelayMs: 0,
  noReady: false,
  errorCode: null, // sent as {"type":"error"} at errorAt
  errorAt: 'stop', // 'ready' | 'audio' | 'stop'
  dropAt: null, // 'ready' | 'audio' | 'stop': the connection is dropped there
  serverFinalizesAfterBytes: null, // the service ends the input itself after so many bytes
  wsPath: null, // replaces the ws_path answered (to test the client's checks)
  answerMode: null, // answers another mode than asked
});

export class Dictations {
  constructor() {
    this.reset();
  }

  reset() {
    // Streams of an earlier test end with it.
    for (const ws of this.sockets ?? []) ws.drop();
    this.items = new Map();
    this.script = { ...DEFAULT_SCRIPT };
    this.sockets = new Set();
  }

  view(d) {
    return {
      dictation_id: d.id,
      session_uuid: d.sessionUuid,
      mode: d.mode,
      platform: d.platform,
      status: d.status,
      abandoned: d.abandoned,
      connections: d.connections,
      audio_bytes: d.audio.reduce((n, b) => n + b.length, 0),
      audio_frames: d.audio.length,
      largest_frame: d.audio.reduce((n, b) => Math.max(n, b.length), 0),
      controls: d.controls,
      violations: d.violations,
    };
  }
}

export const operations = {
  createDictation: (ctx) => {
    const state = ctx.service.dictations;
    const script = state.script;
    const id = randomUUID();
    const token = randomBytes(24).toString('base64url');
    const d = {
      id,
      token,
      sessionUuid: ctx.params.session_uuid,
      mode: ctx.json.mode,
      platform: ctx.json.platform,
      status: 'authorized',
      abandoned: false,
      connections: 0,
      audio: [],
      controls: [],
      violations: [],
    };
    state.items.set(id, d);
    const answer = {
      dictation_id: id,
      mode: script.answerMode ?? d.mode,
      ws_path: script.wsPath ?? `/ws/v3/dictations/${id}/`,
      token,
      max_duration_seconds: script.maxDurationSeconds,
    };
    if (script.resultTimeoutSeconds !== null) answer.result_timeout_seconds = script.resultTimeoutSeconds;
    return json(201, answer);
  },

  abandonDictation: (ctx) => {
    const d = ctx.service.dictations.items.get(ctx.params.dictation_id);
    if (!d || d.sessionUuid !== ctx.params.session_uuid) return error(404, 'dictation_not_found', 'No such dictation.');
    d.abandoned = true;
    if (d.status !== 'completed') d.status = 'abandoned';
    d.socket?.close(1000, 'abandoned');
    return { status: 204, headers: {} };
  },
};

// The account's dictation preferences, as /api/accounts/me/ shows them.
export const DEFAULT_FORMATTING_INSTRUCTIONS =
  'Correct the punctuation, split the text into short paragraphs and keep a neutral, clinical style.';

export function dictationProfile(user) {
  return {
    dictation_mode: user.dictation_mode ?? 'deferred_formatted',
    dictation_formatting_instructions: user.dictation_formatting_instructions ?? '',
    dictation_default_formatting_instructions: DEFAULT_FORMATTING_INSTRUCTIONS,
  };
}

export function patchDictationProfile(user, patch) {
  if (patch.dictation_mode !== undefined) user.dictation_mode = patch.dictation_mode;
  if (patch.dictation_formatting_instructions !== undefined) {
    const text = patch.dictation_formatting_instructions.trim();
    // The default text itself means "no instructions of my own".
    user.dictation_formatting_instructions = text === DEFAULT_FORMATTING_INSTRUCTIONS ? '' : text;
  }
}

// The WebSocket: one stream per dictation, opened once with its token.
export function handleDictationUpgrade(service, req, socket, head, { selfOrigins }) {
  const url = new URL(req.url, 'https://fake.invalid');
  const found = DICTATION_SOCKET_PATH.exec(url.pathname);
  // Logged without its query: the token is a credential.
  const entry = service.log.add({
    method: 'GET',
    path: url.pathname,
    query: url.search ? '?token=…' : '',
    rawHeaders: [],
    bodyLength: 0,
    endpoint: 'openDictationSocket',
  });
  const refuse = (status, code, message) => {
    service.log.finish(entry, status);
    refuseUpgrade(socket, status, { code, message });
  };
  if (!found) return refuse(404, 'not_found', 'No such endpoint.');
  if (!WebSocketConnection.isUpgrade(req)) return refuse(400, 'bad_upgrade', 'A WebSocket upgrade (version 13) is required.');
  const origin = req.headers.origin;
  if (origin !== undefined && !service.corsOrigins.has(origin) && !selfOrigins.includes(origin))
    return refuse(403, 'origin_not_allowed', 'Origin not allowed.');
  const d = service.dictations.items.get(decodeURIComponent(found[1]));
  if (!d) return refuse(404, 'dictation_not_found', 'No such dictation.');
  const token = url.searchParams.get('token');
  if (!token || token !== d.token || d.tokenUsed || d.abandoned)
    return refuse(401, 'invalid_token', 'The dictation token is missing, wrong or already used.');
  d.tokenUsed = true;
  service.log.finish(entry, 101);
  const ws = new WebSocketConnection(req, socket, head);
  service.dictations.sockets.add(ws);
  ws.on('close', () => service.dictations.sockets.delete(ws));
  runDictation(service, d, ws);
}

function runDictation(service, d, ws) {
  const script = { ...service.dictations.script };
  d.connections++;
  d.socket = ws;
  d.status = 'connected';
  const startedAt = Date.now();
  let audioBytes = 0;
  let sentSegments = 0;
  let stopped = false; // the client's stop arrived
  let serverFinalized = false;
  let terminal = false;
  const violate = (code, detail) => {
    d.violations.push({ code, detail });
    service.log.violations.push({ code, seq: 0, method: 'WS', path: `/ws/v3/dictations/${d.id}/`, detail });
  };
  const send = (message) => {
    if (!ws.closed) ws.sendJson({ ...message, dictation_id: d.id });
  };
  const later = (ms, fn) => (ms > 0 ? setTimeout(fn, ms) : fn());
  const fault = (where) => {
    if (script.dropAt === where) {
      ws.drop();
      d.status = 'dropped';
      return true;
    }
    if (script.errorCode && script.errorAt === where) {
      terminal = true;
      d.status = 'failed';
      send({ type: 'error', code: script.errorCode });
      ws.close(1000);
      return true;
    }
    return false;
  };
  const segment = () => {
    const text = script.segments[sentSegments];
    if (text === undefined) return false;
    sentSegments++;
    send({ type: 'segment', text, sequence: sentSegments });
    return true;
  };
  // After the client's stop: "finalizing" (unless the service already said it), an optional
  // "formatting", then the result, late when the script says so.
  const finish = (announced) => {
    if (terminal) return;
    d.status = 'finalizing';
    if (!announced) send({ type: 'finalizing' });
    if (fault('stop')) return;
    if (d.mode === 'deferred_formatted') send({ type: 'formatting' });
    later(script.resultDelayMs, () => {
      if (terminal || ws.closed) return;
      if (d.mode !== 'deferred_formatted') while (segment());
      terminal = true;
      d.status = 'completed';
      send(d.mode === 'deferred_formatted' ? { type: 'completed', text: script.formatted } : { type: 'completed' });
      ws.close(1000);
    });
  };

  later(script.readyDelayMs, () => {
    if (ws.closed || script.noReady) return;
    send({ type: 'ready' });
    fault('ready');
  });

  ws.on('message', ({ binary, data }) => {
    if (terminal) return;
    if (binary) {
      if (stopped) violate('dictation_audio_after_end', `${data.length} bytes after the end message`);
      if (data.length === 0 || data.length > MAX_AUDIO_FRAME || data.length % 2 !== 0)
        violate('dictation_audio_frame', `a frame of ${data.length} bytes`);
      audioBytes += data.length;
      const allowed = BYTES_PER_SECOND * ((Date.now() - startedAt) / 1000 + RATE_SLACK_SECONDS);
      if (audioBytes > allowed) violate('dictation_audio_rate', `${audioBytes} bytes after ${Date.now() - startedAt} ms`);
      d.audio.push(data);
      if (fault('audio')) return;
      if (d.mode === 'live_raw') {
        const due = Math.floor(audioBytes / script.segmentEveryBytes);
        while (sentSegments < due && sentSegments < script.segments.length) {
          const text = script.segments[sentSegments];
          send({ type: 'interim', text: text.split(' ').slice(0, 2).join(' ') });
          segment();
        }
      } else if (audioBytes >= BYTES_PER_SECOND / 2 && audioBytes - data.length < BYTES_PER_SECOND / 2) {
        send({ type: 'interim', text: script.segments[0]?.split(' ').slice(0, 3).join(' ') ?? '' });
      }
      if (script.serverFinalizesAfterBytes !== null && !serverFinalized && audioBytes >= script.serverFinalizesAfterBytes) {
        // The service ends the input itself; the client sends what it still holds, then stop.
        serverFinalized = true;
        send({ type: 'finalizing' });
      }
      return;
    }
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      violate('dictation_control', 'a text frame that is not JSON');
      return;
    }
    d.controls.push(message);
    const ok =
      message && typeof message === 'object' && Object.keys(message).length === 1 && (message.type === 'stop' || message.type === 'cancel');
    if (!ok) {
      violate('dictation_control', `unexpected text frame ${data.toString('utf8').slice(0, 80)}`);
      return;
    }
    if (message.type === 'cancel') {
      terminal = true;
      d.status = 'cancelled';
      send({ type: 'cancelled' });
      ws.close(1000);
      return;
    }
    if (stopped) return violate('dictation_control', 'a second stop');
    stopped = true;
    finish(serverFinalized);
  });
  ws.on('close', () => {
    if (!terminal && d.status !== 'dropped') d.status = d.abandoned ? 'abandoned' : 'disconnected';
    if (ws.unmaskedFrames) violate('dictation_unmasked', `${ws.unmaskedFrames} unmasked client frames`);
  });
}

// /__control/dictation: the script and what each dictation received.
export function handleDictationControl(service, route, path, data) {
  const state = service.dictations;
  if (route === 'GET /__control/dictation')
    return json(200, { script: state.script, dictations: [...state.items.values()].map((d) => state.view(d)) });
  if (route === 'PUT /__control/dictation') {
    const unknown = Object.keys(data).filter((k) => !(k in DEFAULT_SCRIPT));
    if (unknown.length) return error(400, 'validation_error', `unknown script keys: ${unknown.join(', ')}`);
    state.script = { ...DEFAULT_SCRIPT, ...data };
    return json(200, { script: state.script });
  }
  const audio = /^\/__control\/dictation\/([^/]+)\/audio$/.exec(path);
  if (audio && route.startsWith('GET ')) {
    const d = state.items.get(audio[1]);
    return d
      ? { status: 200, bytes: Buffer.concat(d.audio), headers: { 'content-type': 'application/octet-stream' } }
      : error(404, 'dictation_not_found');
  }
  return null;
}
