// The front end is built against the local service at https://localhost:8443. A test that runs
// the real app against a service of its own runs again in a network namespace of its own
// (a user namespace needs no privileges), so its service can take that port whatever else on
// this machine listens there. Where namespaces are not allowed, it runs here, on this
// machine's 8443, and fails plainly when that port is taken.
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { boundedRun } from './bounded_run.mjs';

const MARK = 'NUVRA_E2E_PRIVATE_NETWORK';

/** True in the re-run inside the namespace (or when a namespace could not be had). */
export function inPrivateNetwork() {
  return process.env[MARK] === '1' || process.env[MARK] === 'shared';
}

export function namespacesAllowed() {
  return spawnSync('unshare', ['--user', '--map-root-user', '--net', 'true'], { stdio: 'ignore' }).status === 0;
}

// Runs the test file (its import.meta.url) with node in a fresh network namespace with
// loopback up; resolves { code, output }.
//
// timeoutMs: how long the file may take on an idle machine (stretched by the machine's load as
// it runs, see bounded_run.mjs); a file sets it from what it does. Past it, everything the run
// started ends at once (the namespace's first process takes the rest with it, and the process
// group goes too) and the output holds what the file had printed so far.
// online: a default route (through loopback) as well, so the page does not read as offline
// (the web view's network monitor wants one; a page that records refuses to start offline).
// ownProcesses: false keeps this machine's process namespace (a bench that reads the display
// server's CPU must see its process); the run then ends its process group and whatever carries
// its mark in the environment.
export function runInPrivateNetwork(fileUrl, { timeoutMs = 170_000, online = false, ownProcesses = true } = {}) {
  const file = fileURLToPath(fileUrl);
  const shared = !namespacesAllowed();
  const up = online ? 'ip link set lo up && ip route add default dev lo' : 'ip link set lo up';
  const command = shared
    ? [process.execPath, [file]]
    : // Its own process namespace too: whatever the run leaves behind ends with it, and
      // --kill-child ends the namespace when unshare itself is killed.
      [
        'unshare',
        [
          '--user',
          '--map-root-user',
          '--net',
          ...(ownProcesses ? ['--pid', '--fork', '--kill-child', '--mount-proc'] : []),
          'sh',
          '-c',
          `${up} && exec "$@"`,
          'sh',
          process.execPath,
          file,
        ],
      ];
  // Its own run of node:test, not a child of ours.
  const env = { ...process.env, [MARK]: shared ? 'shared' : '1' };
  delete env.NODE_TEST_CONTEXT;
  return boundedRun(command[0], command[1], {
    env,
    limitMs: timeoutMs,
    label: `${basename(file)} in its own network`,
    marker: `NUVRA_E2E_PRIVATE_RUN=${randomUUID()}`,
    prefix: shared ? "(user namespaces are not allowed here: running on this machine's loopback)\n" : '',
  }).then(({ code, signal, output, timedOut }) => ({ code: timedOut ? 'timed out' : (code ?? signal), output }));
}
