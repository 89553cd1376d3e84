// The Debian package as a user meets it, in a throwaway root: an overlay of this machine's
// own root in a private mount namespace (tests/package/run.sh starts this file in one), so
// nothing reaches the machine's /usr. apt-get installs the package (resolving its Depends
// for real); an ordinary user starts the installed app under Xvfb, which must not block it
// and whose window class must be the launcher's; the upgrade page installs a higher
// version's signed package through a stub of the administrator prompt (its root side runs
// dpkg in the throwaway root) and the app restarts into it; apt-get purge then leaves
// nothing but the user's data. Prints one line per check and ends with
// "PACKAGE <passed> <failed>".
//
//   tests/package/run.sh [test-build executable]
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitUntil } from '../e2e/lib/bounded_run.mjs';
import { control, startService } from '../e2e/lib/service.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const executable = resolve(process.argv[2] || join(root, process.env.BUILD || 'build', 'nuvra-desktop'));
const CURRENT = JSON.parse(readFileSync(join(root, 'config/app.conf.json'), 'utf8')).version;
const [major, minor, patch] = CURRENT.split('.').map(Number);
const NEXT = `${major}.${minor}.${patch + 1}`;
const APP_ID = 'app.mynuvra.desktop';
const USER = 'ann';

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `\n${String(detail).replace(/^/gm, '     ')}` : ''}`);
  }
  return ok;
}
function finish() {
  console.log(`PACKAGE ${passed} ${failed}`);
  process.exit(failed ? 1 : 0);
}
// Runs a command; its output is printed indented when `show` is set or when it fails.
function run(cmd, args, { show = false, env, input } = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, env: env ?? process.env, input });
  const out = `${r.stdout ?? ''}${r.stderr ?? ''}`;
  if (show || r.status !== 0) console.log(`$ ${cmd} ${args.join(' ')}\n${out.trimEnd().replace(/^/gm, '  ')}`);
  return { ok: r.status === 0, out, stdout: r.stdout ?? '', status: r.status };
}
function must(name, result) {
  if (!check(name, result.ok)) finish();
  return result;
}
// timeoutMs is idle-machine time: it stretches with the load (waitUntil).
const waitFor = async (what, predicate, timeoutMs) => {
  const value = await waitUntil(predicate, timeoutMs);
  if (!value) throw new Error(`timed out waiting for ${what}`);
  return value;
};

if (process.env.NUVRA_PACKAGE_NAMESPACE !== '1') {
  console.log('journey.mjs runs inside tests/package/run.sh (a private mount namespace)');
  process.exit(2);
}

// A /tmp of our own: the X socket, the service's files and the packages stay in this namespace.
// A checkout under /tmp would be hidden by it: the executable is read first, and the
// checkout is set aside on /mnt and moved back to its own path in the new /tmp.
const underTmp = (path) => path === '/tmp' || path.startsWith('/tmp/');
const build = readFileSync(executable);
if (underTmp(root)) must('the checkout under /tmp set aside', run('mount', ['--bind', root, '/mnt']));
must('a private /tmp', run('mount', ['-t', 'tmpfs', '-o', 'size=2g', 'tmpfs', '/tmp']));
if (underTmp(root)) {
  mkdirSync(root, { recursive: true });
  must('the checkout back at its path', run('mount', ['--move', '/mnt', root]));
}
const work = '/tmp/journey';
mkdirSync(work, { recursive: true });

// The packages: this build's executable as the current version and as the next.
const pkg = join(work, 'pkg');
mkdirSync(pkg);
writeFileSync(join(pkg, 'nuvra-desktop'), build);
chmodSync(join(pkg, 'nuvra-desktop'), 0o755);
const packEnv = { ...process.env, NUVRA_DEPLOYMENT: 'dev', NUVRA_DEB_COMPRESSION: 'gzip' };
const current = must(
  `the package of ${CURRENT} is built`,
  run(join(root, 'scripts/package-deb'), [join(pkg, 'nuvra-desktop')], { env: packEnv }),
).stdout.trim();
const next = must(
  `the package of ${NEXT} is built`,
  run(join(root, 'scripts/package-deb'), [join(pkg, 'nuvra-desktop'), '--version', NEXT], { env: packEnv }),
).stdout.trim();
const depends = run('dpkg-deb', ['-f', current, 'Depends']).stdout.trim();
console.log(`Depends: ${depends}`);
check(
  'Depends names the web view, GTK and the C library',
  /libwebkit2gtk-4\.1-0/.test(depends) && /libgtk-3-0/.test(depends) && /libc6 \(>= /.test(depends),
  depends,
);
const packaged = run('dpkg-deb', ['--fsys-tarfile', current]).ok
  ? spawnSync('sh', ['-c', `dpkg-deb --fsys-tarfile '${current}' | tar -t`], { encoding: 'utf8' })
      .stdout.split('\n')
      .filter((l) => l && !l.endsWith('/'))
      .map((l) => l.replace(/^\./, ''))
  : [];

// The throwaway root: this machine's root below, a tmpfs above.
const layers = join(work, 'layers');
mkdirSync(layers);
must('a tmpfs for the overlay', run('mount', ['-t', 'tmpfs', '-o', 'size=3g', 'tmpfs', layers]));
const upper = join(layers, 'upper');
const merged = join(layers, 'root');
for (const d of [upper, join(layers, 'work'), merged]) mkdirSync(d);
must(
  'an overlay of / as the throwaway root',
  run('mount', ['-t', 'overlay', 'overlay', '-o', `lowerdir=/,upperdir=${upper},workdir=${join(layers, 'work')}`, merged]),
);
run('mount', ['-t', 'proc', 'proc', join(merged, 'proc')]);
run('mount', ['--rbind', '/dev', join(merged, 'dev')]);
run('mount', ['--rbind', '/sys', join(merged, 'sys')]);
for (const d of ['tmp', 'run']) run('mount', ['-t', 'tmpfs', '-o', 'mode=1777', 'tmpfs', join(merged, d)]);
const inRoot = (args, opts) => run('chroot', [merged, ...args], opts);
// Our own files in the throwaway root live in /run/journey (a tmpfs, not in the overlay).
const journey = join(merged, 'run/journey');
mkdirSync(journey, { mode: 0o755 });
copyFileSync(current, join(journey, `nuvra-desktop_${CURRENT}_amd64.deb`));

// Install as a user would.
const apt = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
const installed = inRoot(['apt-get', 'install', '-y', '--no-install-recommends', `/run/journey/nuvra-desktop_${CURRENT}_amd64.deb`], {
  show: true,
  env: apt,
});
// Offline, apt resolves Depends against what this machine has installed: one new package only.
check(
  'the package recommends a Secret Service provider, which this install leaves out',
  inRoot(['dpkg-query', '-W', '-f=${Recommends}', 'nuvra-desktop']).stdout === 'gnome-keyring | libkf5wallet-bin | keepassxc',
);
check('apt-get installs the package, its Depends met', installed.ok && /\b1 newly installed/.test(installed.out), installed.out);
check(`dpkg knows version ${CURRENT}`, inRoot(['dpkg-query', '-W', '-f=${Version}', 'nuvra-desktop']).stdout === CURRENT);
check(
  'the launcher, the metainfo and the icons are installed',
  [
    `/usr/share/applications/${APP_ID}.desktop`,
    `/usr/share/metainfo/${APP_ID}.metainfo.xml`,
    ...[16, 24, 32, 48, 64, 128, 256, 512].map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
    '/usr/bin/nuvra-desktop',
  ].every((f) => existsSync(join(merged, f))),
);
check(
  'nothing went to the machine’s own /usr',
  !existsSync('/usr/bin/nuvra-desktop') && !existsSync(`/usr/share/applications/${APP_ID}.desktop`),
);
const desktopEntry = readFileSync(join(merged, `usr/share/applications/${APP_ID}.desktop`), 'utf8');
const wmClass = desktopEntry.match(/^StartupWMClass=(.*)$/m)?.[1];

// An ordinary user, a display, the release host.
inRoot(['useradd', '--create-home', '--shell', '/bin/sh', USER]);
const uid = Number(inRoot(['id', '-u', USER]).stdout.trim());
const home = `/home/${USER}`;
const runtimeDir = join(merged, `run/user/${uid}`);
mkdirSync(join(merged, 'run/user'), { mode: 0o755 });
mkdirSync(runtimeDir, { mode: 0o700 });
run('chown', [`${uid}:${uid}`, runtimeDir]);
const display = ':77';
const xvfb = spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
await waitFor('the X server', () => existsSync('/tmp/.X11-unix/X77'), 20_000);
const service = await startService(join(work, 'tls'), { port: 8443 });
copyFileSync(service.ca, join(journey, 'ca.pem'));

// The next release on the release host, signed with a key made here, which the installed
// app is told to trust (the test build's configuration override).
const releases = join(work, 'releases');
mkdirSync(releases);
run('minisign', ['-G', '-f', '-W', '-p', join(work, 'test.pub'), '-s', join(work, 'test.key')]);
const debName = `nuvra-desktop_${NEXT}_amd64.deb`;
copyFileSync(next, join(releases, debName));
must(
  'the next package is signed',
  run(join(root, 'scripts/sign-update'), [join(releases, debName), '--key', join(work, 'test.key')], {
    env: {
      ...process.env,
      NUVRA_DEPLOYMENT: 'dev',
      NUVRA_DEPLOYMENT_UPDATER_PUBKEY: readFileSync(join(work, 'test.pub')).toString('base64'),
    },
  }),
);
const url = (name) => `https://localhost:${service.port}/desktop/releases/${name}`;
writeFileSync(
  join(releases, 'latest.json'),
  JSON.stringify({
    version: NEXT,
    notes: 'Test release.',
    pub_date: '2026-12-17T08:00:00Z',
    platforms: {
      // A copy in a user's folder would take this one; the package's copy must not.
      'linux-x86_64': {
        url: url('not-for-the-package.tar.gz'),
        signature: readFileSync(`${join(releases, debName)}.sig`).toString('base64'),
      },
      'linux-x86_64-deb': { url: url(debName), signature: readFileSync(`${join(releases, debName)}.sig`).toString('base64') },
    },
  }),
);
await control(service, 'PUT', 'releases', { dir: releases });
writeFileSync(
  join(journey, 'override.json'),
  JSON.stringify({ updater: { endpoints: [url('latest.json')], pubkey: readFileSync(join(work, 'test.pub')).toString('base64') } }),
);

// The stub of the administrator prompt, and its root side: dpkg --install only, run in the
// throwaway root, its exit status answered back.
for (const fifo of ['request', 'reply']) {
  run('mkfifo', ['-m', '0666', join(journey, fifo)]);
}
writeFileSync(
  join(journey, 'pkexec'),
  '#!/bin/sh\nprintf \'%s\\n\' "$*" >/run/journey/request\nread status </run/journey/reply\nexit "$status"\n',
  { mode: 0o755 },
);
const agent = spawn(
  'bash',
  [
    '-c',
    `
  while read -r line <'${journey}/request'; do
    set -- $line
    echo "elevated: $line" >>'${journey}/elevated.log'
    if [ "$1" = /usr/bin/dpkg ] && [ "$2" = --install ] && [ $# -eq 3 ]; then
      chroot '${merged}' "$@" >>'${journey}/dpkg.log' 2>&1; echo $? >'${journey}/reply'
    else
      echo 127 >'${journey}/reply'
    fi
  done`,
  ],
  { stdio: 'ignore' },
);

// The page: records the install-location answer and whether the block shows, then the
// upgrade page's install button's centre for a real click; after the restart, that it runs.
// The recommended prompt is snoozed so that no dialog stands over the window.
const PAGE_SCRIPT = `(async () => {
  localStorage.setItem('nuvra.desktop.update.snoozedUntil.${NEXT}', String(Date.now() + 86400000));
  const host = window.__NUVRA_HOST__;
  const say = (text) => host.invoke('plugin:nuvra-test|note', { text });
  if (localStorage.getItem('journey') === 'installing') {
    localStorage.setItem('journey', 'restarted');
    await say('restarted');
    return;
  }
  if (location.pathname !== '/desktop-upgrade') {
    const status = await host.invoke('get_install_location_status');
    await say('location ' + JSON.stringify(status));
    let notice = null;
    for (let i = 0; i < 600 && !(notice = document.querySelector('[data-testid="session-storage-unavailable"]')); i++) await new Promise((r) => setTimeout(r, 50));
    await say('keyring ' + (notice ? notice.dataset.keyring : 'no notice') + ' on ' + location.pathname + (document.getElementById('nuvra-boot-fallback') ? ' under the watchdog panel' : ''));
    location.href = '/desktop-upgrade';
    return;
  }
  let button = null;
  for (let i = 0; i < 600 && !(button = document.querySelector('[data-testid="upgrade-install"]')); i++) await new Promise((r) => setTimeout(r, 50));
  if (!button) return say('no install button');
  // The root layout asks for the location once it has mounted; the host answers commands
  // in order, so after our own call and a frame its answer is on the page.
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await frames();
  await host.invoke('get_install_location_status');
  await frames();
  await say('guard ' + (document.querySelector('[data-testid="install-location-guard"]') ? 'shown' : 'absent'));
  localStorage.setItem('journey', 'installing');
  const box = button.getBoundingClientRect();
  await say('button at ' + Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 2));
})();`;
const appEnv = (script) => [
  `HOME=${home}`,
  `USER=${USER}`,
  `LOGNAME=${USER}`,
  'PATH=/usr/local/bin:/usr/bin:/bin',
  `DISPLAY=${display}`,
  `XDG_RUNTIME_DIR=/run/user/${uid}`,
  'LANG=C.UTF-8',
  'NUVRA_LOG=stderr',
  'NUVRA_TEST_HOOKS=1',
  `NUVRA_TEST_PAGE_SCRIPT=${script}`,
  'NUVRA_TEST_CONFIG_OVERRIDE=/run/journey/override.json',
  'NUVRA_TEST_CA_FILE=/run/journey/ca.pem',
  'NUVRA_TEST_PKEXEC=/run/journey/pkexec',
];
// The app as the user starts it, in the throwaway root; its standard error is collected.
let stderr = '';
let app = null;
function startApp(command, script) {
  stderr = '';
  app = spawn('chroot', [merged, 'runuser', '-u', USER, '--', 'env', '-i', ...appEnv(script), 'dbus-run-session', '--', command], {
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  app.stderr.on('data', (d) => {
    stderr += d;
  });
}
const notes = () => [...stderr.matchAll(/^note: (.*)$/gm)].map((m) => m[1]);
const note = (prefix, timeoutMs = 90_000) => waitFor(`the note "${prefix}"`, () => notes().find((n) => n.startsWith(prefix)), timeoutMs);
// The app's own process (not its web processes), found in this namespace by its root and name.
const appPid = () =>
  readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .find((p) => {
      try {
        return readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'nuvra-desktop' && readlinkSync(`/proc/${p}/root`) === merged;
      } catch {
        return false;
      }
    });
// Every process in the throwaway root is this run's (its process namespace is private).
const stopApp = async () => {
  try {
    process.kill(-app.pid, 'SIGKILL');
  } catch {}
  const inside = () =>
    readdirSync('/proc').filter((p) => {
      try {
        return /^\d+$/.test(p) && readlinkSync(`/proc/${p}/root`) === merged;
      } catch {
        return false;
      }
    });
  for (const p of inside()) {
    try {
      process.kill(Number(p), 'SIGKILL');
    } catch {}
  }
  await waitFor('the app to end', () => inside().length === 0, 20_000).catch(() => {});
};

// Installed without its Recommends, as on a system without a Secret Service: none can be
// started on the user's bus here either.
for (const name of ['org.freedesktop.secrets', 'org.gnome.keyring'])
  rmSync(join(merged, `/usr/share/dbus-1/services/${name}.service`), { force: true });

// Started as the launcher starts it: its Exec line, by name on the user's PATH.
startApp(desktopEntry.match(/^Exec=(.*)$/m)?.[1], PAGE_SCRIPT);
try {
  const location = JSON.parse((await note('location ')).slice('location '.length));
  console.log(`install location of the installed copy: ${JSON.stringify(location)}`);
  check(
    'the installed copy is a supported location (the package’s own)',
    location.isSupported === true && location.currentExe === '/usr/bin/nuvra-desktop' && location.platform === 'linux',
    JSON.stringify(location),
  );
  check('the app knows it as a package install', /install kind: package/.test(stderr), stderr.slice(-2000));
  check(
    'without a Secret Service the app starts on the sign-in page, which says no keyring answers',
    (await note('keyring ')) === 'keyring absent on /auth/login',
    notes().join('\n'),
  );
  // The click below lands on the upgrade page's button only if no block covers it.
  check('the block is not shown', (await note('guard ')) === 'guard absent');
  const [x, y] = (await note('button at ')).split(' ').slice(2).map(Number);
  const ids = run('xdotool', ['search', '--onlyvisible', '--class', `^${APP_ID.replaceAll('.', '\\.')}$`], {
    env: { ...process.env, DISPLAY: display },
  })
    .stdout.trim()
    .split('\n')
    .filter(Boolean);
  const windowId = ids.at(-1);
  const xprop = (...args) =>
    windowId ? run('xprop', ['-id', windowId, ...args], { env: { ...process.env, DISPLAY: display } }).stdout : '';
  const props = xprop('WM_CLASS');
  console.log(`window: ${props.split('\n')[0]}`);
  check(
    'the window’s class is the launcher’s StartupWMClass, and its name the app id',
    wmClass === APP_ID && props.includes(`WM_CLASS(STRING) = "${APP_ID}", "${wmClass}"`),
    props.split('\n')[0],
  );
  // xprop shows only the first icons unless told to read the whole property.
  const sizes = [...xprop('-len', '100000000', '_NET_WM_ICON').matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => Number(m[1]));
  check(
    'the window carries the icon at 32, 128 and 256 pixels',
    [32, 128, 256].every((s) => sizes.includes(s)),
    `sizes: ${sizes}`,
  );

  // The update, through a real click on the upgrade page's button.
  const before = appPid();
  run('xdotool', ['mousemove', '--window', windowId, String(x), String(y), 'click', '1'], { env: { ...process.env, DISPLAY: display } });
  run('xdotool', ['mouseup', '1'], { env: { ...process.env, DISPLAY: display } });
  await note('restarted', 180_000);
  const elevated = existsSync(join(journey, 'elevated.log')) ? readFileSync(join(journey, 'elevated.log'), 'utf8') : '';
  console.log(elevated.trimEnd());
  check(
    'the downloaded, verified package went to dpkg through the stub prompt',
    /^elevated: \/usr\/bin\/dpkg --install \/\S+$/m.test(elevated),
    elevated,
  );
  check(`dpkg now holds version ${NEXT}`, inRoot(['dpkg-query', '-W', '-f=${Version}', 'nuvra-desktop']).stdout === NEXT);
  check(
    'the app relaunched itself, in the same process, from the new file',
    /restarting: /.test(stderr) && appPid() === before && !readlinkSync(`/proc/${before}/exe`).endsWith('(deleted)'),
    readlinkSync(`/proc/${before}/exe`),
  );
  console.log(readFileSync(join(journey, 'dpkg.log'), 'utf8').trimEnd().replace(/^/gm, '  dpkg: '));
} catch (error) {
  check('the journey in the app', false, `${error.message}\n${stderr.slice(-4000)}`);
} finally {
  await stopApp();
}

// The control: the same program copied where it is neither the package's nor the user's
// (a root-owned folder in /opt) is blocked, and its block says what works.
mkdirSync(join(merged, 'opt/nuvra'), { recursive: true });
copyFileSync(join(merged, 'usr/bin/nuvra-desktop'), join(merged, 'opt/nuvra/nuvra-desktop'));
chmodSync(join(merged, 'opt/nuvra/nuvra-desktop'), 0o755);
// The upgrade page: it loads nothing of the signed-in shell (no keyring here), so the root
// layout mounts at once.
startApp(
  '/opt/nuvra/nuvra-desktop',
  `(async () => {
  const host = window.__NUVRA_HOST__;
  const say = (text) => host.invoke('plugin:nuvra-test|note', { text });
  if (location.pathname !== '/desktop-upgrade') {
    await say('location ' + JSON.stringify(await host.invoke('get_install_location_status')));
    location.href = '/desktop-upgrade';
    return;
  }
  let guard = null;
  for (let i = 0; i < 1200 && !(guard = document.querySelector('[data-testid="install-location-guard"]')); i++) await new Promise((r) => setTimeout(r, 50));
  await say('guard ' + (guard ? guard.textContent.replace(/\\s+/g, ' ').trim() : 'absent'));
})();`,
);
try {
  const location = JSON.parse((await note('location ')).slice('location '.length));
  check(
    'a copy in /opt, neither the package’s nor the user’s, is refused',
    location.isSupported === false && location.reasonCodes.join() === 'linux_folder_not_writable',
    JSON.stringify(location),
  );
  const guard = await note('guard ');
  console.log(`the block there: ${guard.slice(6)}`);
  check(
    'its block shows and names the package and a folder of one’s own',
    /Install the Nuvra package \(\.deb\)/.test(guard) && /folder of your own/.test(guard),
    `${guard}\n${stderr.slice(-3000)}`,
  );
} catch (error) {
  check('the control copy in /opt', false, `${error.message}\n${stderr.slice(-4000)}`);
} finally {
  await stopApp();
  run('rm', ['-rf', join(merged, 'opt/nuvra')]);
}

// With its Recommends: the Secret Service that gnome-keyring's package declares (this
// machine's, the overlay's lower layer) is back on the user's bus, which starts it when the
// app asks; the app then starts on the plain sign-in form.
for (const name of ['org.freedesktop.secrets', 'org.gnome.keyring']) {
  const file = `/usr/share/dbus-1/services/${name}.service`;
  if (existsSync(file)) copyFileSync(file, join(merged, file));
}
if (
  check(
    'gnome-keyring, the first of the Recommends, is installed here',
    inRoot(['dpkg-query', '-W', '-f=${db:Status-Abbrev}', 'gnome-keyring']).stdout.startsWith('ii'),
  )
) {
  startApp(
    desktopEntry.match(/^Exec=(.*)$/m)?.[1],
    `(async () => {
  const host = window.__NUVRA_HOST__;
  const say = (text) => host.invoke('plugin:nuvra-test|note', { text });
  let form = null;
  for (let i = 0; i < 1200 && !(form = document.querySelector('[data-page="/auth/login"] #login-email')); i++) await new Promise((r) => setTimeout(r, 50));
  const notice = document.querySelector('[data-testid="session-storage-unavailable"]');
  await say('keyring ' + (form ? 'sign-in form' : 'no sign-in form on ' + location.pathname) + (notice ? ' under the notice ' + notice.dataset.keyring : ''));
})();`,
  );
  try {
    check(
      'with the Secret Service its Recommends bring, the app starts on the plain sign-in form',
      (await note('keyring ')) === 'keyring sign-in form' && !/storage_unavailable|storage_access_denied/.test(stderr),
      `${notes().join('\n')}\n${stderr.slice(-3000)}`,
    );
  } catch (error) {
    check('the start with a Secret Service', false, `${error.message}\n${stderr.slice(-4000)}`);
  } finally {
    await stopApp();
  }
}

// Removal: nothing of the package is left, the user's data is.
const dataDir = join(merged, home, '.local/share', APP_ID);
check('the app kept its data in the user’s folder', existsSync(dataDir));
const purged = inRoot(['apt-get', 'purge', '-y', 'nuvra-desktop'], { show: true, env: apt });
check('apt-get purge removes the package', purged.ok && inRoot(['dpkg-query', '-W', 'nuvra-desktop']).status !== 0);
const left = packaged.filter((f) => existsSync(join(merged, f)));
check('none of the package’s files is left', left.length === 0, left.join('\n'));
const strays = run('find', [
  upper,
  '-path',
  join(upper, 'home'),
  '-prune',
  '-o',
  '(',
  '-iname',
  '*nuvra*',
  '-o',
  '-iname',
  `*${APP_ID}*`,
  ')',
  '-print',
]).stdout.trim();
check('nothing else of it is left in the root', strays === '', strays);
check('the user’s data is left', existsSync(dataDir));

agent.kill('SIGKILL');
service.child.kill();
xvfb.kill();
finish();
