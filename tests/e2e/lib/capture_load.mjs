// A busy machine with a slow disk, for the capture paths: twice as many busy processes as
// cores, another process writing and fsync-ing 8 MB files on the same file system, and the
// program run under strace so that every fsync and fdatasync it makes takes 0.7 s (as on a
// slow or encrypted laptop disk). The command harness is driven call by call.
import { spawn, spawnSync } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

export const FSYNC_DELAY_US = 700_000;

// The load's processes run in a process group of their own under one shell that watches its
// input, a pipe from this process: the pipe ends when this process does, however it ends (a
// crash, SIGKILL, an exit without stop()), and the shell then kills its whole group. The busy
// loops' and dd's input is /dev/null (the shell's background jobs), so only the shell holds
// the pipe.
function loadScript(busy, file) {
  return [
    ...Array.from({ length: busy }, () => '(while :; do :; done) >/dev/null &'),
    `(while :; do dd if=/dev/zero of='${file}' bs=1M count=8 conv=fsync 2>/dev/null; done) >/dev/null &`,
    'echo started',
    'cat >/dev/null',
    'kill -KILL 0',
  ].join('\n');
}

// Starts the load; stop() ends every process of it, `started` resolves once they all run.
// group: the load's process group (its shell's pid).
export function startLoad(dir, { busy = 2 * availableParallelism() } = {}) {
  const file = join(dir, 'load-fsync.bin');
  const shell = spawn('sh', ['-c', loadScript(busy, file)], { stdio: ['pipe', 'pipe', 'ignore'], detached: true });
  const exited = new Promise((res) => shell.once('exit', res));
  const started = new Promise((res, rej) => {
    shell.once('error', rej);
    exited.then(() => rej(new Error("the load's shell ended before its processes started")));
    shell.stdout.once('data', () => {
      shell.stdout.destroy();
      res();
    });
  });
  started.catch(() => {});
  return {
    busy,
    group: shell.pid,
    started,
    async stop() {
      // The whole group at once (not reaped yet, so its number is still this one's).
      if (shell.exitCode === null && shell.signalCode === null) {
        try {
          process.kill(-shell.pid, 'SIGKILL');
        } catch {}
      }
      await exited;
    },
  };
}

// Whether strace can delay this machine's fsyncs (it needs ptrace).
export function canDelayFsync() {
  const probe = spawnSync('strace', [
    '-f',
    '-qq',
    '-o',
    '/dev/null',
    '--seccomp-bpf',
    '-e',
    'trace=fsync',
    '-e',
    'inject=fsync:delay_exit=1',
    'true',
  ]);
  return probe.status === 0;
}

// The harness, its fsyncs delayed (unless fsyncDelayUs is 0); call() answers in call order, channel messages go to
// onChannel(id, message) (the end marker as { end: true }).
export class LoadedHarness {
  constructor(binary, env, { fsyncDelayUs = FSYNC_DELAY_US, onChannel = () => {} } = {}) {
    // No delay: the program itself, not under strace.
    const traced = [
      '-f',
      '-qq',
      '-o',
      '/dev/null',
      '--seccomp-bpf',
      '-e',
      'trace=fsync,fdatasync',
      '-e',
      `inject=fsync,fdatasync:delay_exit=${fsyncDelayUs}`,
      binary,
    ];
    this.child =
      fsyncDelayUs > 0
        ? spawn('strace', traced, { env, stdio: ['pipe', 'pipe', 'pipe'] })
        : spawn(binary, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.pending = [];
    let partial = '';
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.child.stdout.on('data', (d) => {
      partial += d;
      let at;
      while ((at = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, at);
        partial = partial.slice(at + 1);
        if (!line) continue;
        const value = JSON.parse(line);
        if (value.channel !== undefined) onChannel(value.channel, value.end ? { end: true } : value.message);
        else this.pending.shift()?.(value);
      }
    });
    this.exited = new Promise((res) => this.child.on('exit', (code, signal) => res({ code, signal })));
  }

  call(cmd, args = {}) {
    return new Promise((res) => {
      this.pending.push(res);
      this.child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
    });
  }

  // End of input: the harness finishes what is pending and exits.
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

// The figures a capture logs when it ends ("… hand-over: peak 1.23 s of 30 s, longest wait
// 456 ms, callback p99 12 us (max 34 us) over 789 callbacks"), or null.
export function handOverFigures(log, what) {
  const pattern = new RegExp(
    `${what} hand-over: peak ([0-9.]+) s of ([0-9.]+) s, longest wait ([0-9]+) ms, callback p99 ([0-9]+) us \\(max ([0-9]+) us\\) over ([0-9]+) callbacks`,
  );
  const m = log.match(pattern);
  if (!m) return null;
  return {
    peakSeconds: Number(m[1]),
    capacitySeconds: Number(m[2]),
    longestWaitMs: Number(m[3]),
    callbackP99Us: Number(m[4]),
    callbackMaxUs: Number(m[5]),
    callbacks: Number(m[6]),
  };
}

// What the priority helper logged for each capture thread ("<thread>: nice -10, I/O …").
export function threadPriorities(log) {
  return [...log.matchAll(/\] ([\w-]+): (nice -?[0-9]+, I\/O priority [\w -]+)$/gm)].map((m) => `${m[1]}: ${m[2]}`);
}
