// A private PulseAudio daemon with one virtual microphone (module-pipe-source) for a
// whole-program test: the app finds it through PULSE_SERVER; `play` feeds the microphone
// at real-time pace so its stream runs as a real one does, and loops the clip until stopped.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RATE = 48_000;
const CHANNELS = 2;
const BYTES_PER_MS = (RATE * CHANNELS * 2) / 1000;

// As the native suites: a journey whose tool is missing fails, so make test never passes
// without it, unless NUVRA_ALLOW_SKIP names `word` (or "all"). For `test`'s skip: the reason, or
// false. `missing` says what is missing, or is false.
export function allowedSkip(missing, word) {
  if (!missing) return false;
  const allowed = (process.env.NUVRA_ALLOW_SKIP ?? '').split(/[ ,]+/).some((w) => w === word || w === 'all');
  return allowed && `${missing} (NUVRA_ALLOW_SKIP=${word})`;
}

export function pulseSkip() {
  return allowedSkip(!PrivatePulse.installed() && 'pulseaudio is not installed', 'pulse');
}

export class PrivatePulse {
  static installed() {
    return spawnSync('sh', ['-c', 'command -v pulseaudio && command -v pactl'], { encoding: 'utf8' }).status === 0;
  }

  static async start() {
    if (!PrivatePulse.installed())
      throw new Error('pulseaudio and pactl are needed for this journey (set NUVRA_ALLOW_SKIP=pulse to skip it on purpose)');
    const p = new PrivatePulse();
    p.dir = mkdtempSync(join(tmpdir(), 'nuvra-e2e-pulse-'));
    p.server = `unix:${join(p.dir, 'native')}`;
    p.fifo = join(p.dir, 'mic.fifo');
    p.daemon = spawn(
      'pulseaudio',
      [
        '-n',
        '--daemonize=no',
        '--exit-idle-time=-1',
        '--use-pid-file=no',
        '--log-target=stderr',
        '--log-level=warning',
        `--load=module-native-protocol-unix auth-anonymous=1 socket=${join(p.dir, 'native')}`,
        '--load=module-null-sink sink_name=out',
      ],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, HOME: p.dir, XDG_RUNTIME_DIR: p.dir, PULSE_RUNTIME_PATH: p.dir } },
    );
    // What it said last and how it ended: a daemon that ends on its own takes the
    // microphone with it, and the journey's failure should say so.
    p.output = '';
    p.ended = null;
    p.daemon.stderr.on('data', (d) => (p.output = (p.output + d).slice(-4000)));
    p.daemon.once('exit', (code, signal) => (p.ended = { code, signal }));
    for (let i = 0; i < 100 && !p.pactl('info'); i++) await sleep(100);
    if (!p.pactl(`load-module module-pipe-source source_name=mic file=${p.fifo} format=s16le rate=${RATE} channels=${CHANNELS}`)) {
      await p.stop();
      throw new Error('PulseAudio: the virtual microphone did not load');
    }
    p.pactl('set-default-source mic');
    return p;
  }

  get env() {
    return { PULSE_SERVER: this.server };
  }

  pactl(args) {
    const r = spawnSync('sh', ['-c', `pactl ${args}`], {
      encoding: 'utf8',
      env: { ...process.env, PULSE_SERVER: this.server },
      timeout: 5000,
    });
    return r.status === 0 ? r.stdout || ' ' : null;
  }

  // Plays raw 48 kHz stereo s16le bytes into the microphone in a loop, 20 ms at a time on
  // the clock (never ahead by more than 100 ms), until stop(). A process of its own: the
  // test's synchronous waits (xdotool, screenshots) must not starve the microphone.
  // While nobody records, the server stops reading the pipe; the sound of that time is
  // gone, as it is for a real microphone, instead of being saved up and poured into the
  // next recording in one burst. The pipe is shrunk to one page for the same reason: a
  // recording starts with at most a few milliseconds of sound from before it.
  play(raw) {
    const clip = join(this.dir, 'clip.raw');
    writeFileSync(clip, raw);
    const feeder = `
import fcntl, os, time
raw = open(${JSON.stringify(clip)}, 'rb').read()
fd = os.open(${JSON.stringify(this.fifo)}, os.O_RDWR | os.O_NONBLOCK)
fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
started = time.monotonic()
sent = 0
while True:
    due = int((time.monotonic() - started + 0.1) * 1000) * ${BYTES_PER_MS}
    while sent < due:
        at = (sent % len(raw)) & ~3
        try:
            sent += os.write(fd, raw[at:min(len(raw), at + 3840)])
        except BlockingIOError:
            sent = max(sent, due - 100 * ${BYTES_PER_MS})
            break
    time.sleep(0.02)
`;
    this.feeder = spawn('python3', ['-c', feeder], { stdio: 'ignore' });
  }

  // How the daemon ended before anyone stopped it, or null while it runs.
  get endedOnItsOwn() {
    return this.ended && !this.stopping
      ? `PulseAudio ended on its own (${this.ended.signal ?? `exit ${this.ended.code}`}): ${this.output.trim()}`
      : null;
  }

  async stop() {
    const early = this.endedOnItsOwn;
    if (early) console.error(early);
    this.stopping = true;
    this.feeder?.kill('SIGKILL');
    if (this.daemon && !this.ended) {
      const exited = new Promise((r) => this.daemon.once('exit', r));
      this.daemon.kill('SIGTERM');
      await exited;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A speech clip made by espeak-ng, as raw 48 kHz stereo s16le with pauses.
export function speechRaw(dir, text) {
  const wav = join(dir, 'speech.wav');
  const raw = join(dir, 'speech.raw');
  if (spawnSync('espeak-ng', ['-w', wav, text]).status !== 0) throw new Error('espeak-ng failed');
  if (
    spawnSync('sox', [wav, '-t', 'raw', '-r', String(RATE), '-c', String(CHANNELS), '-e', 'signed', '-b', '16', raw, 'pad', '0.2', '0.6'])
      .status !== 0
  )
    throw new Error('sox failed');
  return existsSync(raw) ? readFileSync(raw) : Buffer.alloc(0);
}
