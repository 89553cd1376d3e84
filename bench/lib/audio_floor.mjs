// The floor a recording's cost is set against: the audio server's own recorder (parecord, mono
// s16le at `rate` to a file) recording the same private microphone for `ms`, with the audio
// server's share; in % of one core.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { sleep } from './bench_run.mjs';
import { loadText, processCpuMs } from './processes.mjs';

export async function parecordFloor(pulse, dir, ms, rate = 16000) {
  const recorder = spawn('parecord', [`--rate=${rate}`, '--channels=1', '--format=s16le', '--file-format=wav', join(dir, 'floor.wav')], {
    env: { ...process.env, ...pulse.env },
    stdio: 'ignore',
  });
  await sleep(2_000); // past its start
  const from = { at: Date.now(), recorder: processCpuMs(recorder.pid), server: processCpuMs(pulse.daemon.pid) };
  await sleep(ms);
  const elapsed = Date.now() - from.at;
  const recorderMs = processCpuMs(recorder.pid) - from.recorder;
  const serverMs = processCpuMs(pulse.daemon.pid) - from.server;
  const exited = new Promise((r) => recorder.once('exit', r));
  recorder.kill('SIGINT');
  await exited;
  return {
    rate,
    recorder: (recorderMs * 100) / elapsed,
    server: (serverMs * 100) / elapsed,
    total: ((recorderMs + serverMs) * 100) / elapsed,
    load: loadText(),
  };
}
