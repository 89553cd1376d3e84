// Audio lost on purpose in the real app: strace holds the current recording path's disk
// writer thread's next fsync (that thread only) for a while, longer than the recording's
// hand-over holds, so the microphone's audio is dropped meanwhile.
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const WRITER_THREAD = 'audio-v3-sessio';

/** The writer thread's id in process `pid`, or null while it has not started. */
export function writerThread(pid) {
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === WRITER_THREAD) return Number(tid);
    } catch {}
  }
  return null;
}

/** Holds thread `tid`'s next fsync for `seconds`; stop() detaches. */
export function stallWriter(tid, seconds) {
  const tracer = spawn(
    'strace',
    [
      '-qq',
      '-o',
      '/dev/null',
      '-p',
      String(tid),
      '-e',
      'trace=fsync,fdatasync',
      '-e',
      `inject=fsync,fdatasync:delay_exit=${seconds * 1_000_000}:when=1`,
    ],
    { stdio: 'ignore' },
  );
  const exited = new Promise((r) => tracer.once('exit', r));
  return {
    async stop() {
      if (tracer.exitCode === null && tracer.signalCode === null) tracer.kill('SIGTERM');
      await exited;
    },
  };
}

/**
 * The app's environment for a loss: the recorder reachable from the test's scripts, and the
 * recording's hand-over shortened to `handOverSeconds` (a test-build setting), so the stall
 * that outlasts it stays short.
 */
export const lossEnv = (handOverSeconds) => ({
  NUVRA_TEST_HOOKS: '1',
  NUVRA_TEST_PAGE_SCRIPT: 'window.__nuvraTestHooks = window.__nuvraTestHooks || {};',
  NUVRA_TEST_HAND_OVER_SECONDS: String(handOverSeconds),
});

/** Whether strace may trap a process here (ptrace allowed, fault injection built in). */
export function canTrace() {
  return spawnSync('strace', ['-qq', '-o', '/dev/null', '-e', 'inject=fsync:delay_exit=1', 'true']).status === 0;
}
