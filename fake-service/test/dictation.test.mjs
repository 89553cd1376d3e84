import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { start } from './helpers.mjs';
import { connectWs } from './ws_client.mjs';

let s;
let ca;
before(async () => {
  s = await start();
  ca = fs.readFileSync(s.caPath);
});
after(async () => {
  await s.close();
});
beforeEach(async () => {
  await s.control('POST', 'reset');
});

const SESSION = '6f1c1a52-3c1e-4d7b-9a4f-0b1f2e3d4c5b';
const APP = '/_allauth/app/v1';
const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json', 'x-desktop-version': '0.5.2' };

async function signedIn() {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const r = await s.request('POST', `${APP}/auth/login`, { json: demo, headers: jsonHeaders });
  return r.json.meta.session_token;
}
const api = (method, path, token, json) => s.request(method, path, { json, headers: { ...jsonHeaders, 'x-session-token': token } });

async function open(mode, script) {
  if (script) assert.equal((await s.control('PUT', 'dictation', script)).status, 200);
  const token = await signedIn();
  const auth = await api('POST', `/api/v3/sessions/${SESSION}/dictations/`, token, { mode, platform: 'tauri' });
  assert.equal(auth.status, 201, JSON.stringify(auth.json));
  const ws = await connectWs({
    port: s.port,
    ca,
    path: `${auth.json.ws_path}?token=${encodeURIComponent(auth.json.token)}`,
    origin: 'nuvra://localhost',
  });
  return { token, auth: auth.json, ws };
}

const violations = async () => (await s.control('GET', 'violations')).json.violations.map((v) => v.code);
const silence = (samples) => Buffer.alloc(samples * 2);

test('a deferred formatted dictation: ready, audio, stop, finalizing, formatting, completed with the formatted text', async () => {
  const { auth, ws } = await open('deferred_formatted');
  assert.match(auth.ws_path, /^\/ws\/v3\/dictations\/[^/]+\/$/);
  assert.equal(auth.max_duration_seconds, 300);
  await ws.until('ready');
  ws.sendAudio(silence(16000));
  ws.sendAudio(silence(3000));
  ws.sendJson({ type: 'stop' });
  const done = await ws.until('completed');
  assert.deepEqual(
    ws.messages.map((m) => m.type),
    ['ready', 'interim', 'finalizing', 'formatting', 'completed'],
  );
  assert.equal(done.text, 'This week we discussed coping strategies. The patient reports better sleep.');
  assert.ok(ws.messages.every((m) => m.dictation_id === auth.dictation_id));
  await ws.closedPromise;
  const view = (await s.control('GET', 'dictation')).json.dictations[0];
  assert.equal(view.audio_bytes, 38000);
  assert.equal(view.status, 'completed');
  assert.deepEqual(await violations(), []);
  const pcm = await s.request('GET', `/__control/dictation/${auth.dictation_id}/audio`);
  assert.equal(pcm.body.length, 38000);
});

test('live raw sends interim text and numbered segments as the audio arrives', async () => {
  const { ws } = await open('live_raw', { segmentEveryBytes: 8000 });
  await ws.until('ready');
  ws.sendAudio(silence(4000));
  await ws.until('segment');
  ws.sendAudio(silence(4000));
  ws.sendJson({ type: 'stop' });
  await ws.until('completed');
  const segments = ws.messages.filter((m) => m.type === 'segment');
  assert.deepEqual(
    segments.map((m) => m.sequence),
    [1, 2],
  );
  assert.equal(ws.messages.find((m) => m.type === 'completed').text, undefined);
});

test('the socket refuses a wrong, reused or missing token, and a foreign origin', async () => {
  const { auth, ws } = await open('deferred_raw');
  await ws.until('ready');
  const again = await connectWs({ port: s.port, ca, path: `${auth.ws_path}?token=${auth.token}` });
  assert.equal(again.refused, 401);
  const none = await connectWs({ port: s.port, ca, path: auth.ws_path });
  assert.equal(none.refused, 401);
  const token = await signedIn();
  const second = (await api('POST', `/api/v3/sessions/${SESSION}/dictations/`, token, { mode: 'deferred_raw', platform: 'web' })).json;
  const foreign = await connectWs({ port: s.port, ca, path: `${second.ws_path}?token=${second.token}`, origin: 'https://evil.example' });
  assert.equal(foreign.refused, 403);
  const log = (await s.control('GET', 'log?endpoint=openDictationSocket')).json.entries;
  assert.ok(
    log.every((e) => !JSON.stringify(e).includes(auth.token)),
    'the token stays out of the log',
  );
});

test('the REST calls are checked against the description', async () => {
  const token = await signedIn();
  const cases = [
    [{ mode: 'shouting', platform: 'web' }, 400],
    [{ mode: 'live_raw' }, 400],
    [{ mode: 'live_raw', platform: 'web', extra: 1 }, 400],
    [{ mode: 'live_raw', platform: 'web' }, 201],
  ];
  for (const [body, status] of cases)
    assert.equal((await api('POST', `/api/v3/sessions/${SESSION}/dictations/`, token, body)).status, status, JSON.stringify(body));
  assert.equal((await api('POST', '/api/v3/sessions/not-a-uuid/dictations/', token, { mode: 'live_raw', platform: 'web' })).status, 404);
  const id = (await s.control('GET', 'dictation')).json.dictations[0].dictation_id;
  assert.equal((await api('POST', `/api/v3/sessions/${SESSION}/dictations/${id}/abandon/`, token)).status, 204);
  assert.equal((await api('POST', `/api/v3/sessions/${SESSION}/dictations/nope/abandon/`, token)).status, 404);
  assert.equal((await s.control('GET', 'dictation')).json.dictations[0].abandoned, true);
  assert.deepEqual(await violations(), []);
});

test('protocol faults of the client are violations: oversized, odd and unmasked frames, audio after stop, unknown text', async () => {
  const { ws } = await open('deferred_raw', { resultDelayMs: 300 });
  await ws.until('ready');
  ws.sendAudio(Buffer.alloc(32770));
  ws.sendAudio(Buffer.alloc(3));
  ws.sendJson({ type: 'pause' });
  ws.sendAudio(Buffer.alloc(2), { mask: false });
  ws.sendJson({ type: 'stop' });
  ws.sendAudio(Buffer.alloc(2));
  await ws.until('completed');
  await ws.closedPromise;
  const codes = await violations();
  for (const code of ['dictation_audio_frame', 'dictation_control', 'dictation_audio_after_end', 'dictation_unmasked'])
    assert.ok(codes.includes(code), `${code} in ${codes}`);
});

test('audio faster than real time is a violation', async () => {
  const { ws } = await open('deferred_raw');
  await ws.until('ready');
  for (let i = 0; i < 6; i++) ws.sendAudio(Buffer.alloc(32768)); // about 6 s of audio at once
  ws.sendJson({ type: 'stop' });
  await ws.until('completed');
  assert.ok((await violations()).includes('dictation_audio_rate'));
});

test('scripted faults: an error code, no ready, a dropped connection, a slow result, the service finalizing itself', async () => {
  let { ws } = await open('deferred_raw', { errorCode: 'transcription_failed', errorAt: 'stop' });
  await ws.until('ready');
  ws.sendJson({ type: 'stop' });
  assert.equal((await ws.until('error')).code, 'transcription_failed');

  ({ ws } = await open('deferred_raw', { noReady: true }));
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(ws.messages, []);
  ws.close();

  ({ ws } = await open('deferred_raw', { dropAt: 'audio' }));
  await ws.until('ready');
  ws.sendAudio(silence(100));
  await ws.closedPromise;
  assert.equal(ws.closeCode, null, 'dropped without a close frame');

  ({ ws } = await open('deferred_raw', { resultDelayMs: 400 }));
  await ws.until('ready');
  const stopAt = Date.now();
  ws.sendJson({ type: 'stop' });
  await ws.until('completed');
  assert.ok(Date.now() - stopAt >= 380);

  ({ ws } = await open('deferred_raw', { serverFinalizesAfterBytes: 2000 }));
  await ws.until('ready');
  ws.sendAudio(silence(1000));
  await ws.until('finalizing');
  ws.sendAudio(silence(100)); // what the client still held
  ws.sendJson({ type: 'stop' });
  await ws.until('completed');
  assert.equal(ws.messages.filter((m) => m.type === 'finalizing').length, 1);
  assert.equal(ws.messages.filter((m) => m.type === 'segment').length, 2);
});

test('a cancel is answered with cancelled; the account carries the dictation preferences', async () => {
  const { ws, token } = await open('live_raw');
  await ws.until('ready');
  ws.sendJson({ type: 'cancel' });
  await ws.until('cancelled');
  const me = await api('GET', '/api/accounts/me/', token);
  assert.equal(me.json.dictation_mode, 'deferred_formatted');
  assert.equal(me.json.dictation_formatting_instructions, '');
  assert.equal(typeof me.json.dictation_default_formatting_instructions, 'string');
  const patched = await api('PATCH', '/api/accounts/me/', token, {
    dictation_mode: 'live_raw',
    dictation_formatting_instructions: '  Short paragraphs.  ',
  });
  assert.equal(patched.json.dictation_mode, 'live_raw');
  assert.equal(patched.json.dictation_formatting_instructions, 'Short paragraphs.');
  assert.equal((await api('PATCH', '/api/accounts/me/', token, { dictation_mode: 'loud' })).status, 400);
  assert.equal((await api('GET', '/api/accounts/practice-context/', token)).json.practice_language, 'fr');
});
