// The runner's own limits: a file in its own network that hangs past its limit is ended with
// everything it started, promptly, and what it had printed is reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const FIXTURE = new URL('./fixtures/hangs_in_private_network.mjs', import.meta.url);

// The processes on this machine whose command line holds `token`.
function processesWith(token) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(token)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Both process namespaces: the file's own (ended through its first process) and this
// machine's (ended through its process group).
const CASES = [
  { name: 'in a process namespace of its own', ownProcesses: true },
  { name: "in this machine's process namespace", ownProcesses: false },
];

if (!inPrivateNetwork())
  for (const { name, ownProcesses } of CASES)
    test(`a file that hangs ${name} is ended with what it started, and its output is reported`, { timeout: 120_000 }, async () => {
      const token = `nuvra-hang-${randomUUID()}`;
      process.env.NUVRA_E2E_HANG_TOKEN = token;
      try {
        const { code, output } = await runInPrivateNetwork(FIXTURE, { timeoutMs: 2_000, ownProcesses });
        assert.equal(code, 'timed out', output);
        assert.match(output, /^fixture: started, and now it hangs$/m);
        assert.match(output, /hangs_in_private_network\.mjs in its own network still ran after \d+ s \(a limit of 2 s on an idle machine/);
        // Ended, not just left behind with its pipes closed from this side.
        assert.doesNotMatch(output, /still open/);
        assert.deepEqual(processesWith(token), []);
      } finally {
        delete process.env.NUVRA_E2E_HANG_TOKEN;
      }
    });
