// make run's start and end (scripts/run, with a stand-in app): the demo account is the last
// thing it prints, the picture hint comes once the display accepts connections, and Ctrl+C
// to its process group (as a terminal sends it) stops the app, the service and the display,
// leaves nothing running and ends the script by that signal (make then says "Interrupt").
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './lib/service.mjs';
import { processesWith } from './lib/leftovers.mjs';
import { inPrivateNetwork, runInPrivateNetwork } from './lib/private_network.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// With the terminal's display, and without one (a virtual display of the script's own).
const CASES = [
  { name: 'without a display', display: false },
  { name: 'with a display', display: true },
];

const NAME = 'make run prints the demo account last and stops everything it started on Ctrl+C';

if (!inPrivateNetwork())
  test(NAME, async () => {
    const { code, output } = await runInPrivateNetwork(import.meta.url, { timeoutMs: 120_000 });
    assert.equal(code, 0, output);
  });
else
  for (const { name, display } of CASES)
    test(`${NAME} (${name}, inside its own network)`, { skip: display && !process.env.DISPLAY && 'no display here' }, async () => {
      const dir = mkdtempSync(join(tmpdir(), 'nuvra-make-run-'));
      const mark = `NUVRA_E2E_MAKE_RUN=${randomUUID()}`;
      try {
        // The stand-in app says where it runs and waits to be ended.
        mkdirSync(join(dir, 'build'));
        const app = join(dir, 'build', 'nuvra-desktop');
        writeFileSync(app, '#!/bin/sh\necho "stand-in app on display $DISPLAY"\nexec tail -f /dev/null\n');
        chmodSync(app, 0o755);
        const env = {
          ...process.env,
          BUILD: join(dir, 'build'),
          XDG_DATA_HOME: join(dir, 'data'),
          FRESH: '1',
          [mark.split('=')[0]]: mark.split('=')[1],
        };
        if (!display) for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY']) delete env[name];
        // A process group of its own, as a terminal's foreground job.
        const run = spawn(join(root, 'scripts/run'), [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
        let out = '';
        run.stdout.on('data', (d) => {
          out += d;
        });
        run.stderr.on('data', (d) => {
          out += d;
        });
        const ended = new Promise((res) => run.once('exit', (code, signal) => res({ code, signal })));
        await until('no demo account printed', () => /^ {5}password: +\S+\n$/m.test(out) || run.exitCode !== null);
        const log = readFileSync(join(dir, 'build', 'make-run.log'), 'utf8');
        assert.match(
          out,
          /^run: the demo account \(sign in with these\):\n {5}e-mail address: +\S+@\S+\n {5}password: +\S+\n$/m,
          `${out}\n${log}`,
        );
        // The account is last: the service's and the app's own lines went to the log.
        assert.ok(out.endsWith(out.match(/^ {5}password: +\S+\n/m)[0]), out);
        assert.doesNotMatch(out, /^(LISTENING|GET|POST) /m);
        await until('the app started', () =>
          readFileSync(join(dir, 'build', 'make-run.log'), 'utf8').includes('stand-in app on display :'),
        );
        if (!display) {
          const hint = out.match(/^ +XAUTHORITY=(\S+) import -display (:\d+) -window root nuvra\.png$/m);
          assert.ok(hint, out);
          // The display the hint names takes a connection as soon as the hint is there.
          const probe = spawnSync('xdpyinfo', ['-display', hint[2]], { env: { ...process.env, XAUTHORITY: hint[1] } });
          assert.equal(probe.status, 0, String(probe.stderr));
        } else assert.doesNotMatch(out, /Xvfb/);
        assert.ok(processesWith(mark).length >= 2, 'the service and the app run');

        process.kill(-run.pid, 'SIGINT');
        const { code, signal } = await ended;
        assert.deepEqual({ code, signal }, { code: null, signal: 'SIGINT' }, out);
        assert.deepEqual(processesWith(mark), [], 'nothing the run started is left');
        assert.doesNotMatch(out, /Error \d|failed/, out);
      } finally {
        for (const pid of processesWith(mark)) process.kill(pid, 'SIGKILL');
        rmSync(dir, { recursive: true, force: true });
      }
    });
