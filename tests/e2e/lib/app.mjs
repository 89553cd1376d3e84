// Starts the real executable through WebKitGTK's WebDriver and runs script in its page.
// Each App gets its own app-data folder, so runs never share recordings or web storage.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { killLeftovers } from './leftovers.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const binary = process.env.NUVRA_BINARY || join(root, process.env.BUILD || 'build', 'nuvra-desktop');

export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on('error', rej);
  });
}

async function waitForServer(base, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(base + '/status');
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// Brings the element into view and says where its centre is and whether that point is on it.
const AIM = `const el = arguments[0];
  el.scrollIntoView({ block: 'center', inline: 'center' });
  const r = el.getBoundingClientRect();
  const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
  const at = document.elementFromPoint(x, y);
  const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.getAttribute('class') ? '.' + n.getAttribute('class').trim().split(/\\s+/).slice(0, 3).join('.') : '') : 'nothing';
  return { x, y, hit: !!at && (at === el || el.contains(at)), by: name(at) };`;

export class App {
  // scriptTimeoutMs: how long one script() may run (WebDriver's default is 30 s).
  // home: XDG folders kept by the caller (a restart on the same data); else fresh ones, removed at stop().
  // acceptInsecureCerts: the page's requests accept the local service's test certificate.
  static async start({ env = {}, args = [], scriptTimeoutMs, home, acceptInsecureCerts = false } = {}) {
    const app = new App();
    app.ownsHome = !home;
    app.home = home ?? mkdtempSync(join(tmpdir(), 'nuvra-e2e-'));
    const port = await freePort();
    app.base = `http://127.0.0.1:${port}`;
    // Its own process group, so stop() can end the driver and the app it started together.
    app.driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      detached: true,
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        ...process.env,
        XDG_DATA_HOME: join(app.home, 'data'),
        XDG_CONFIG_HOME: join(app.home, 'config'),
        XDG_CACHE_HOME: join(app.home, 'cache'),
        XDG_RUNTIME_DIR: process.env.NUVRA_E2E_RUNTIME_DIR || app.home,
        ...env,
        NUVRA_E2E_HOME: app.home,
      },
    });
    app.driverLog = '';
    app.driver.stderr.on('data', (d) => {
      app.driverLog += d;
    });
    const started = Date.now();
    try {
      await waitForServer(app.base, 10_000);
      const session = await app.request('POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
            ...(scriptTimeoutMs ? { timeouts: { script: scriptTimeoutMs } } : {}),
            ...(acceptInsecureCerts ? { acceptInsecureCerts: true } : {}),
          },
        },
      });
      if (!session.sessionId) throw new Error('no session: ' + JSON.stringify(session) + app.driverLog);
      app.session = session.sessionId;
    } catch (e) {
      await app.stop(); // no driver left behind
      throw e;
    }
    app.startMs = Date.now() - started;
    return app;
  }

  async request(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) {
      const e = new Error(`${json.value.error}: ${json.value.message}`);
      e.webdriver = json.value;
      throw e;
    }
    return json.value;
  }

  // Runs an async function body in the page and resolves with what it returns; an error the
  // body throws (or a rejection it awaits) is thrown here, with the page's message.
  async script(body, ...args) {
    const answer = await this.request('POST', `/session/${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then((value) => done({ value }), (e) => done({ thrown: (e && e.message) || (typeof e === 'string' ? e : JSON.stringify(e)) || String(e) }));`,
      args,
    });
    // (Wrapped either way: a bare object with an `error` member would read as a driver error.)
    if (answer && typeof answer === 'object' && 'thrown' in answer) {
      const error = new Error(`in the page: ${answer.thrown}`);
      error.page = answer.thrown;
      throw error;
    }
    return answer?.value;
  }

  // invoke() through the real wire; resolves { ok } or { err }.
  async invoke(cmd, args) {
    return this.script(
      `try { return { ok: await window.__NUVRA_HOST__.invoke(arguments[0], arguments[1]) }; } catch (e) { return { err: e }; }`,
      cmd,
      args,
    );
  }

  // A user's steps, through WebDriver's element commands (real key and pointer events).
  async find(css, options) {
    return Object.values(await this.findReference(css, options))[0];
  }

  // The element as WebDriver names it in script arguments ({ <its key>: id }).
  async findReference(css, { timeoutMs = 15_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await this.request('POST', `/session/${this.session}/element`, { using: 'css selector', value: css });
      } catch (e) {
        if (e.webdriver?.error !== 'no such element' || Date.now() > deadline) throw e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async type(css, text) {
    await this.request('POST', `/session/${this.session}/element/${await this.find(css)}/value`, { text });
  }

  // A person's click: the pointer moves to the element's centre and presses and releases the
  // main button there (WebDriver actions), so the page gets whatever really lies under that
  // point, as a user's click would. Waits (up to timeoutMs) until the centre is on the element
  // itself, not on something covering it (a page transition, a dialog's entry); after that it
  // fails with "element click intercepted" naming what covers it.
  async click(css, options) {
    return this.pointerClick(css, options);
  }

  async pointerClick(css, { timeoutMs = 10_000 } = {}) {
    const ref = await this.findReference(css, { timeoutMs });
    const deadline = Date.now() + timeoutMs;
    let aim;
    for (;;) {
      aim = await this.request('POST', `/session/${this.session}/execute/sync`, { script: AIM, args: [ref] });
      if (aim.hit) break;
      if (Date.now() > deadline) throw new Error(`element click intercepted: ${css} is covered at its centre by ${aim.by}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    // Under a page zoom (the display's text scaling) the driver reads the pointer's viewport
    // coordinates in the view's own pixels, not the page's: `pointerScale` converts them.
    const scale = this.pointerScale ?? 1;
    await this.pointer([
      { type: 'pointerMove', origin: 'viewport', x: Math.round(aim.x * scale), y: Math.round(aim.y * scale), duration: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ]);
  }

  // Runs pointer actions of the mouse, then releases whatever they left pressed.
  async pointer(actions) {
    try {
      await this.request('POST', `/session/${this.session}/actions`, {
        actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
      });
    } finally {
      await this.request('DELETE', `/session/${this.session}/actions`).catch(() => {});
    }
  }

  // The app's window as the display shows it, as PNG bytes, and its size set, both through the
  // X server: the app paints without GL compositing where GL is a software renderer (as under
  // Xvfb), and WebKit's WebDriver then answers a screenshot only once and never a resize (it
  // waits for presentation updates such a view stops giving).
  async screenshot() {
    const window = this.windowId();
    const shot = spawnSync('import', ['-window', window, 'png:-'], { maxBuffer: 64 * 1024 * 1024, timeout: 20_000 });
    if (shot.status !== 0 || !shot.stdout?.length)
      throw new Error(`import -window ${window} failed: ${shot.error?.message ?? shot.stderr}`);
    return shot.stdout;
  }

  // Sizes the window (outer, as WebDriver's window rect) and waits until the page has the new
  // viewport; resolves with [innerWidth, innerHeight].
  async setWindowSize(width, height, timeoutMs = 15_000) {
    const window = this.windowId();
    const sized = spawnSync('xdotool', ['windowsize', '--sync', window, String(width), String(height)], {
      encoding: 'utf8',
      timeout: 10_000,
    });
    if (sized.status !== 0) throw new Error(`xdotool windowsize ${window} failed: ${sized.error?.message ?? sized.stderr}`);
    // (A page that navigates meanwhile loses a script's answer: asked again.)
    const deadline = Date.now() + timeoutMs;
    for (let seen = 'no answer', same = 0; ; ) {
      const inner = await this.script('return [innerWidth, innerHeight, outerWidth, outerHeight];').catch((e) => e);
      // The page's viewport follows the window a moment later: taken once it holds still.
      if (Array.isArray(inner)) {
        const now = `${inner[2]} × ${inner[3]} (page ${inner[0]} × ${inner[1]})`;
        same = now === seen ? same + 1 : 0;
        if (inner[2] === width && inner[3] === height && (same >= 6 || (inner[0] === width && inner[1] === height)))
          return inner.slice(0, 2);
        seen = now;
      } else seen = inner.message;
      if (Date.now() > deadline) throw new Error(`the window is not ${width} × ${height}: ${seen}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // The app's own process: the driver's child running the binary. The save panel started
  // ahead runs the same binary with the same environment, and process ids wrap (a full test
  // run goes round pid_max), so neither the command line nor the id's order tells them apart.
  pid() {
    const children = (pid) =>
      readdirSync(`/proc/${pid}/task`).flatMap((t) =>
        readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean).map(Number),
      );
    const exe = (pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`);
      } catch {
        return null;
      }
    };
    const app = children(this.driver.pid).find((pid) => exe(pid) === resolve(binary));
    if (!app) throw new Error('the app process is not running');
    return app;
  }

  // The X id of the app's visible window: the one the app process shows, not a save panel's.
  windowId() {
    const app = this.pid();
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(app)], { encoding: 'utf8', timeout: 10_000 });
    const ids = (found.stdout ?? '').split('\n').filter(Boolean);
    if (!ids.length) throw new Error('the app shows no window');
    return ids[0];
  }

  async windowRect() {
    return this.request('GET', `/session/${this.session}/window/rect`);
  }

  async stop() {
    try {
      await Promise.race([this.request('DELETE', `/session/${this.session}`), new Promise((r) => setTimeout(r, 5000))]);
    } catch {}
    const exited = new Promise((r) => {
      if (this.driver.exitCode !== null || this.driver.signalCode !== null) r();
      else this.driver.once('exit', r);
    });
    try {
      process.kill(-this.driver.pid, 'SIGKILL');
    } catch {}
    await exited;
    this.driver.stderr.destroy();
    const left = await killLeftovers(`NUVRA_E2E_HOME=${this.home}`);
    if (this.ownsHome) rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    if (left.length) process.stderr.write(`killed processes the app left running after the test:\n${left.join('\n')}\n`);
  }

  // Presses one key with modifiers held (WebDriver key values, e.g. '\uE009' for Control).
  async press(key, modifiers = []) {
    const down = [...modifiers, key].map((value) => ({ type: 'keyDown', value }));
    const up = [key, ...modifiers.reverse()].map((value) => ({ type: 'keyUp', value }));
    await this.request('POST', `/session/${this.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }],
    });
  }

  // Waits until a selector matches in the page; resolves with its text. Polls from here, so a
  // navigation that replaces the page meanwhile only costs one round.
  async waitFor(css, timeoutMs = 15_000) {
    const deadline = Date.now() + timeoutMs;
    let seen = '';
    for (;;) {
      try {
        const r = await this.script(
          `const el = document.querySelector(arguments[0]);
          return { found: !!el, text: el ? el.textContent : null, where: location.href + ', which shows: ' + document.body.innerText.replace(/\\s+/g, ' ').slice(0, 400) };`,
          css,
        );
        if (r.found) return r.text;
        seen = r.where;
      } catch (error) {
        seen = String(error.message);
      }
      if (Date.now() > deadline) throw new Error(`no ${css} on ${seen}`);
      await new Promise((r) => setTimeout(r, 150));
    }
  }
}
