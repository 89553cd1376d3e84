// The capture load's busy loops and fsync loop end with the process that started them, however
// it ends: killed, exited without stopping them, or stopping them itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './lib/service.mjs';

const PARENT = fileURLToPath(new URL('./fixtures/load_parent.mjs', import.meta.url));

// The live (not yet reaped zombies aside) processes of process group `group`.
function membersOf(group) {
  const members = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(pgrp) === group && state !== 'Z') members.push(Number(pid));
    } catch {}
  }
  return members;
}

const CASES = [
  { name: 'its parent is killed with SIGKILL', then: 'hang', end: (parent) => parent.kill('SIGKILL') },
  // Told when to exit, so the load is seen running first.
  { name: 'its parent exits without stopping it', then: 'exit', end: (parent) => parent.stdin.write('exit\n') },
  { name: 'its parent stops it', then: 'stop', end: () => {}, waitFor: 'stopped' },
];

for (const { name, then, end, waitFor } of CASES)
  test(`the capture load ends when ${name}`, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'nuvra-load-'));
    const parent = spawn(process.execPath, [PARENT, dir, then], { stdio: ['pipe', 'pipe', 'inherit'] });
    try {
      let out = '';
      parent.stdout.on('data', (d) => {
        out += d;
      });
      await until('no load group printed', () => /^group \d+$/m.test(out));
      const group = Number(out.match(/^group (\d+)$/m)[1]);
      // The shell, two busy loops and the fsync loop at least (a dd may run too), unless
      // stop() has already ended them.
      if (!waitFor) assert.ok(membersOf(group).length >= 4, `the load's group: ${membersOf(group)}`);
      end(parent);
      if (waitFor) await until(`no "${waitFor}"`, () => out.includes(waitFor));
      await until("the load's processes end", () => membersOf(group).length === 0);
    } finally {
      parent.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    }
  });
