// The app on a Wayland desktop, under a private headless sway: its window's app_id, the save
// panel as a titled dialog of the window (the panel is another process: parented through
// xdg-foreign), and a second start that brings the window forward with the launcher's
// token (xdg-activation). NUVRA_E2E_SHOT_DIR=<folder> keeps pictures of the screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, binary } from './lib/app.mjs';
import { panelProcesses } from './lib/save_panel.mjs';
import { Sway, swaySkip } from './lib/sway.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const APP_ID = 'app.mynuvra.desktop';

// Starts the save in the page without waiting for it; the answer is awaited with `finished`.
const startSave = (app, title) =>
  app.script(
    `const headers = { 'X-Export-Filename': 'nuvra-session-notes.pdf', 'X-Export-Panel-Title': encodeURIComponent(arguments[0]) };
  window.__save = window.__NUVRA_HOST__.invoke('save_export_document', new TextEncoder().encode('%PDF-1.4 notes'), { headers })
    .then((value) => ({ value }), (error) => ({ error }));
  return true;`,
    title,
  );
const finished = (app) => app.script('return await window.__save;');

// The other program of the desktop (lib/wayland_launcher.py) and the lines it prints.
function startLauncher(sway) {
  const child = spawn('/usr/bin/python3', [join(here, 'lib/wayland_launcher.py'), resolve(binary)], {
    env: { ...process.env, ...sway.clientEnv(), XDG_RUNTIME_DIR: sway.dir, GDK_BACKEND: 'wayland' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    wake();
  });
  let ended = false;
  child.on('exit', () => {
    ended = true;
    wake();
  });
  // The next line `match` accepts (the ones before it are dropped); null past `timeoutMs`.
  const line = async (match, timeoutMs) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const at = lines.findIndex(match);
      if (at >= 0) return lines.splice(0, at + 1).at(-1);
      if (ended) throw new Error('the other program ended');
      if (Date.now() > deadline) return null;
      await new Promise((r) => {
        wake = r;
        setTimeout(r, Math.min(1000, Math.max(0, deadline - Date.now())));
      });
    }
  };
  return {
    async shown() {
      assert.equal(await line((l) => l === 'shown', 60_000), 'shown', "the other program's window is shown");
    },
    // A key pressed in its window, through a virtual keyboard. The compositor sends the key
    // only to a keyboard the program has bound since the device appeared, so the press comes a
    // moment after the device, and again, later each time, until the program has seen one.
    async pressKey(env) {
      for (let attempt = 1; attempt <= 10; attempt += 1) {
        const typed = spawnSync('wtype', ['-s', String(200 * attempt), '-k', 'space'], { env, encoding: 'utf8', timeout: 30_000 });
        assert.equal(typed.status, 0, `wtype: ${typed.stderr}`);
        if (await line((l) => l === 'key space', 2000 * attempt)) return;
      }
      throw new Error('no key press reached the other program');
    },
    async token() {
      child.stdin.write('token\n');
      const answer = await line((l) => l.startsWith('token'), 60_000);
      assert.match(answer ?? '', /^token \S+$/, 'the compositor gave the other program a token');
      return answer.slice('token '.length);
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

const shot = (sway, name) => {
  if (process.env.NUVRA_E2E_SHOT_DIR) sway.screenshot(join(process.env.NUVRA_E2E_SHOT_DIR, name));
};

test(
  'on Wayland: the app_id, the save panel a titled dialog of the window, a second start brings the window forward',
  { skip: swaySkip() },
  async () => {
    const sway = await Sway.start();
    let app, launcher;
    try {
      app = await App.start({ env: sway.clientEnv() });
      const main = await sway.waitForView((v) => v.pid === app.pid(), "the app's window");
      assert.equal(main.app_id, APP_ID, 'the app_id names the launcher (app.mynuvra.desktop.desktop)');
      assert.equal(main.shell, 'xdg_shell', 'a Wayland window, not one through Xwayland');

      // Over a window in full screen sway shows only the windows that are dialogs of it (their
      // xdg_toplevel parent is that window): the panel shows there only when parented.
      const fullScreen = async (on) => {
        sway.command(`[con_id=${main.id}] fullscreen ${on ? 'enable' : 'disable'}`);
        await sway.waitForView(
          (v) => v.id === main.id && v.fullscreen_mode === (on ? 1 : 0),
          `the window ${on ? 'in' : 'out of'} full screen`,
        );
      };
      for (const title of ['Save the export', 'Enregistrer l’export']) {
        await fullScreen(true);
        await startSave(app, title);
        const panel = await sway.waitForView(
          (v) => v.id !== main.id && v.app_id === APP_ID && v.name === title,
          `the save panel "${title}"`,
        );
        assert.ok(panelProcesses(app.home).includes(panel.pid), 'the panel is the save-panel process');
        assert.equal(panel.type, 'floating_con', 'sway floats it above the window, as a dialog');
        await sway.waitForView((v) => v.id === panel.id && v.visible, 'the panel shown over the full-screen window');
        if (title === 'Save the export') {
          // Out of full screen the panel stays above the window, as its picture shows.
          await fullScreen(false);
          await sway.waitForView((v) => v.id === panel.id && v.visible, 'the panel shown over the window');
          shot(sway, 'wayland-save-panel.png');
        }
        // Closing it from the compositor (as its close button would) cancels the save.
        sway.command(`[con_id=${panel.id}] kill`);
        assert.deepEqual(await finished(app), { value: false });
      }

      // The check above tells a dialog from any other window: another program's window opened
      // over the full-screen one is not shown.
      launcher = startLauncher(sway);
      await launcher.shown();
      const other = await sway.waitForView((v) => v.app_id === 'other-program', "the other program's window");
      assert.equal(other.visible, false, "another program's window stays behind the full-screen window");

      // A second start from the other program, focused: the app's window comes forward.
      await fullScreen(false);
      sway.command(`[con_id=${other.id}] focus`);
      await sway.waitForView((v) => v.id === other.id && v.focused, 'the other program focused');
      // The user's key press in the other program, which the compositor grants a token for.
      await launcher.pressKey({ ...process.env, ...sway.clientEnv(), XDG_RUNTIME_DIR: sway.dir });
      const token = await launcher.token();
      const second = spawnSync(binary, [], {
        env: {
          ...process.env,
          ...sway.clientEnv(),
          XDG_RUNTIME_DIR: app.home,
          XDG_DATA_HOME: join(app.home, 'data'),
          XDG_ACTIVATION_TOKEN: token,
          DESKTOP_STARTUP_ID: token,
        },
        encoding: 'utf8',
        timeout: 30_000,
      });
      assert.equal(second.status, 0, second.stderr);
      await sway.waitForView((v) => v.id === main.id && v.focused, "the app's window focused after the second start");
      // Sway 1.7 draws a focus change made by an activation only with its next change of
      // layout (any command makes one): the picture comes after a command that changes nothing.
      sway.command('nop');
      shot(sway, 'wayland-second-start.png');
    } finally {
      launcher?.stop();
      await app?.stop();
      await sway.stop();
    }
  },
);
