import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from './lib/app.mjs';

function speechWav(dir) {
  const wav = join(dir, 'speech.wav');
  // espeak-ng speaks at 22.05 kHz mono; sox fits it to a 48 kHz stereo microphone.
  const raw = join(dir, 'raw.wav');
  assert.equal(spawnSync('espeak-ng', ['-w', raw, 'The patient described a calm week and better sleep.']).status, 0);
  assert.equal(spawnSync('sox', [raw, '-r', '48000', '-c', '2', wav]).status, 0);
  return wav;
}

test('dictation in the real page: frames in order with rate and level, then stopped last', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-dictation-'));
  const app = await App.start({ env: { NUVRA_AUDIO_INPUT: `synthetic:${speechWav(dir)}` } });
  try {
    const r = await app.script(`
      const host = window.__NUVRA_HOST__;
      const messages = [];
      let ended;
      const done = new Promise((res) => { ended = res; });
      const channel = new host.Channel((m) => messages.push(m));
      channel.onend = () => ended();
      await host.invoke('dictation_start', { captureId: 'page-1', deviceId: null, onPcm: channel });
      await new Promise((res) => setTimeout(res, 1500));
      await host.invoke('dictation_stop', { captureId: 'page-1' });
      await done;
      const pcm = messages.filter((m) => m.type === 'pcm');
      return {
        count: pcm.length,
        keys: Object.keys(pcm[0] || {}),
        rate: pcm[0] && pcm[0].sampleRate,
        levels: pcm.every((m) => typeof m.level === 'number' && m.level >= 0),
        samples: pcm.reduce((n, m) => n + m.samples.length, 0),
        last: messages[messages.length - 1],
        errors: messages.filter((m) => m.type === 'error'),
      };`);
    assert.ok(r.count > 10, JSON.stringify(r));
    assert.deepEqual(r.keys, ['type', 'samples', 'sampleRate', 'level']);
    assert.equal(r.rate, 48000);
    assert.equal(r.levels, true);
    assert.ok(r.samples > 48000 * 0.8, `${r.samples} samples in 1.5 s`);
    assert.deepEqual(r.last, { type: 'stopped' });
    assert.deepEqual(r.errors, []);
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the clip recorder returns a WAV that sox accepts, with the recorded duration', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-clip-'));
  const app = await App.start({ env: { NUVRA_AUDIO_INPUT: `synthetic:${speechWav(dir)}` } });
  try {
    const r = await app.script(`
      const host = window.__NUVRA_HOST__;
      await host.invoke('audio_v3_clip_recorder_start', { options: { device_id: null } });
      await new Promise((res) => setTimeout(res, 1200));
      const level = await host.invoke('audio_v3_clip_recorder_level', {});
      const wav = new Uint8Array(await host.invoke('audio_v3_clip_recorder_stop', {}));
      let s = '';
      for (let i = 0; i < wav.length; i += 0x8000) s += String.fromCharCode(...wav.subarray(i, i + 0x8000));
      return { level, b64: btoa(s) };`);
    assert.equal(r.level.active, true);
    const file = join(dir, 'clip.wav');
    writeFileSync(file, Buffer.from(r.b64, 'base64'));
    const info = spawnSync('soxi', ['-D', file], { encoding: 'utf8' });
    assert.equal(info.status, 0, info.stderr);
    const seconds = Number(info.stdout.trim());
    assert.ok(seconds > 0.8 && seconds < 3, `clip of ${seconds} s`);
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
