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
      // Until 1.5 s of sound has arrived (however slowly a busy machine delivers it).
      const received = () => messages.reduce((n, m) => n + (m.type === 'pcm' ? m.samples.length : 0), 0);
      for (const deadline = Date.now() + 20000; received() < 48000 * 1.5 && Date.now() < deadline; )
        await new Promise((res) => setTimeout(res, 50));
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
    assert.ok(r.samples >= 48000 * 1.5, `${r.samples} samples, 1.5 s waited for`);
    assert.deepEqual(r.last, { type: 'stopped' });
    assert.deepEqual(r.errors, []);
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// A mono 32-bit float WAV of the given sample bits, so that every value reaches the
// capture exactly as written.
function floatWav(dir, bits, rate) {
  const wav = join(dir, 'awkward.wav');
  const data = Buffer.alloc(bits.length * 4);
  bits.forEach((b, i) => data.writeUInt32LE(b >>> 0, i * 4));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(wav, Buffer.concat([header, data]));
  return wav;
}

test('dictation in the real page: awkward float samples arrive as the same numbers, levels with them', async () => {
  // Each sample as its 32-bit pattern, and the number the page's message holds for it: the
  // shortest decimal that reads back as that float (null for what is not finite).
  const cases = [
    ['smallest subnormal', 0x00000001, 1e-45],
    ['largest subnormal', 0x007fffff, 1.1754942e-38],
    ['smallest normal', 0x00800000, 1.1754944e-38],
    ['negative zero', 0x80000000, -0],
    ['zero', 0x00000000, 0],
    ['one', 0x3f800000, 1],
    ['minus one', 0xbf800000, -1],
    ['largest float', 0x7f7fffff, 3.4028235e38],
    ['most negative float', 0xff7fffff, -3.4028235e38],
    ['a tenth', 0x3dcccccd, 0.1],
    ['a third', 0x3eaaaaab, 0.33333334],
    ['2^24', 0x4b800000, 16777216],
    ['32767/32768', 0x3f7ffe00, 0.9999695],
    ['2^-24', 0x33800000, 5.9604645e-8],
    ['negative subnormal', 0x80000001, -1e-45],
    ['quiet NaN', 0x7fc00000, null],
    ['signalling NaN', 0x7f800001, null],
    ['infinity', 0x7f800000, null],
    ['minus infinity', 0xff800000, null],
  ];
  const dir = mkdtempSync(join(tmpdir(), 'nuvra-dictation-awkward-'));
  const app = await App.start({
    env: {
      NUVRA_AUDIO_INPUT: `synthetic:${floatWav(
        dir,
        cases.map((c) => c[1]),
        8000,
      )}`,
    },
  });
  try {
    const r = await app.script(
      `
      // Negative zero does not survive the driver's JSON: the wanted numbers come as text.
      const cases = arguments[0].map(([name, bits, want]) => [name, bits, want === null ? null : Number(want)]);
      const host = window.__NUVRA_HOST__;
      const pcm = [];
      let ended;
      const done = new Promise((res) => { ended = res; });
      let enough;
      const filled = new Promise((res) => { enough = res; });
      let count = 0;
      const channel = new host.Channel((m) => {
        if (m.type !== 'pcm') return;
        pcm.push(m);
        count += m.samples.length;
        if (count >= cases.length) enough();
      });
      channel.onend = () => ended();
      await host.invoke('dictation_start', { captureId: 'awkward', deviceId: null, onPcm: channel });
      await filled;
      await host.invoke('dictation_stop', { captureId: 'awkward' });
      await done;
      // The shortest decimal of a float (as a double): what the level is written as.
      const shortest = (f) => {
        for (let p = 1; p <= 9; p++) { const n = Number(f.toPrecision(p)); if (Math.fround(n) === f) return n; }
        return f;
      };
      const level = (samples) => {
        if (samples.some((s) => s === null)) return null;
        if (samples.length === 0) return 0;
        let sum = 0;
        for (const s of samples) { const f = Math.fround(s); sum += f * f; }
        const l = Math.fround(Math.sqrt(sum / samples.length));
        return Number.isFinite(l) ? shortest(l) : null;
      };
      const samples = pcm.flatMap((m) => m.samples);
      const spelled = (v) => (Object.is(v, -0) ? '-0' : String(v));
      const wrongSamples = cases.flatMap(([name, , want], i) => (Object.is(samples[i], want) ? [] : [name + ': got ' + spelled(samples[i])]));
      const wrongLevels = pcm.filter((m) => !Object.is(m.level, level(m.samples))).map((m) => String(m.level) + ' for ' + m.samples.length + ' samples');
      return {
        keys: [...new Set(pcm.map((m) => Object.keys(m).join(',')))],
        wrongSamples, wrongLevels, rates: [...new Set(pcm.map((m) => m.sampleRate))],
      };`,
      cases.map(([name, bits, want]) => [name, bits, want === null ? null : Object.is(want, -0) ? '-0' : String(want)]),
    );
    assert.deepEqual(r, { keys: ['type,samples,sampleRate,level'], wrongSamples: [], wrongLevels: [], rates: [8000] });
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
