// Memory of the processes one app run owns, read from /proc: the app and every process
// under it (its web and network processes), never other programs on the machine.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { basename } from 'node:path';

// Mappings of the display stack: Mesa's GL drivers and the LLVM they compile shaders with
// (llvmpipe, the software renderer under Xvfb). They are the machine's, not the app's.
const DISPLAY_STACK =
  /\/(libLLVM[^/]*|libgallium[^/]*|[^/]*_dri\.so[^/]*|libglapi[^/]*|libGLX_mesa[^/]*|libEGL_mesa[^/]*|libgbm[^/]*|libdrm[^/]*|libvulkan_[^/]*|libGL(X|dispatch)?\.so[^/]*|libEGL\.so[^/]*|libepoxy[^/]*)$|\/mesa_shader_cache/;

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

function parentOf(pid) {
  const stat = read(`/proc/${pid}/stat`);
  return stat === null ? null : Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// What a process runs, by its executable's name: "nuvra-desktop", "WebKitWebProcess", …
export function processName(pid) {
  const cmd = read(`/proc/${pid}/cmdline`);
  if (!cmd) return null;
  return cmd.split('\0')[0].split('/').pop();
}

// The process and all its descendants, as [{ pid, name }].
export function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = parentOf(entry);
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const out = [];
  const walk = (pid) => {
    const name = processName(pid);
    if (name !== null) out.push({ pid, name });
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

const fieldKb = (text, name) => {
  const m = text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
};

// { rss, pss, private, anonymous } in kB (null once the process is gone).
export function memoryOf(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`);
  if (text === null) return null;
  return {
    rss: fieldKb(text, 'Rss'),
    pss: fieldKb(text, 'Pss'),
    private: fieldKb(text, 'Private_Clean') + fieldKb(text, 'Private_Dirty'),
    anonymous: fieldKb(text, 'Anonymous'),
  };
}

// Memory only this process holds and no file backs, in kB: per mapping, its anonymous pages
// that are private to it. A library's pages it alone maps once other processes have ended, or
// pages of a file it reads, are not counted: only what the process itself allocated and keeps.
export function privateAnonymousOf(pid) {
  const text = read(`/proc/${pid}/smaps`);
  if (text === null) return null;
  let total = 0;
  let mapping = { anonymous: 0, private: 0 };
  const close = () => (total += Math.min(mapping.anonymous, mapping.private));
  for (const line of text.split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      close();
      mapping = { anonymous: 0, private: 0 };
      continue;
    }
    const m = line.match(/^(\w+):\s+(\d+) kB/);
    if (!m) continue;
    if (m[1] === 'Anonymous') mapping.anonymous = Number(m[2]);
    else if (m[1] === 'Private_Clean' || m[1] === 'Private_Dirty') mapping.private += Number(m[2]);
  }
  close();
  return total;
}

// The display stack's share of a process, { rss, pss, private } in kB, from its mappings.
export function displayStackOf(pid) {
  const text = read(`/proc/${pid}/smaps`);
  const sum = { rss: 0, pss: 0, private: 0 };
  if (text === null) return sum;
  let counting = false;
  for (const line of text.split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      const path = line.split(/\s+/).slice(5).join(' ');
      counting = DISPLAY_STACK.test(path);
      continue;
    }
    if (!counting) continue;
    const m = line.match(/^(\w+):\s+(\d+) kB/);
    if (!m) continue;
    if (m[1] === 'Rss') sum.rss += Number(m[2]);
    else if (m[1] === 'Pss') sum.pss += Number(m[2]);
    else if (m[1] === 'Private_Clean' || m[1] === 'Private_Dirty') sum.private += Number(m[2]);
  }
  return sum;
}

// The executable a run starts, by name: the one NUVRA_BINARY names, as the e2e harness uses it.
export const appName = basename(process.env.NUVRA_BINARY || 'nuvra-desktop');
// The app id, which the app's windows (and its save panel's) carry as their class.
export const appId = 'app.mynuvra.desktop';

// The run's processes by role: the app itself, its web process(es), its network process.
export function roleOf(name, app = appName) {
  if (name === app) return 'app';
  if (name.startsWith('WebKitWebProces')) return 'web';
  if (name.startsWith('WebKitNetworkPr')) return 'network';
  return null;
}

// Memory of each role under root, summed over its processes: { app: {...}, web: {...}, … }.
// privateAnonymous adds each role's privateAnonymous (privateAnonymousOf, summed).
export function memoryByRole(root, { displayStack = false, privateAnonymous = false, app = appName } = {}) {
  const roles = {};
  for (const { pid, name } of processTree(root)) {
    const role = roleOf(name, app);
    if (!role) continue;
    const mem = memoryOf(pid);
    if (!mem) continue;
    const entry = (roles[role] ??= { processes: 0, rss: 0, pss: 0, private: 0, anonymous: 0, display: { rss: 0, pss: 0, private: 0 } });
    entry.processes++;
    for (const k of ['rss', 'pss', 'private', 'anonymous']) entry[k] += mem[k];
    if (privateAnonymous) entry.privateAnonymous = (entry.privateAnonymous ?? 0) + (privateAnonymousOf(pid) ?? 0);
    if (displayStack) {
      const d = displayStackOf(pid);
      for (const k of ['rss', 'pss', 'private']) entry.display[k] += d[k];
    }
  }
  return roles;
}

// CPU time (user + system) one thread of a process has used so far, in ms.
export function threadCpuMs(pid, tid) {
  const stat = read(`/proc/${pid}/task/${tid}/stat`);
  if (stat === null) return NaN;
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // utime, stime in USER_HZ (100)
}

// How often the threads named `name` (as the kernel shows it, 15 characters at most) of the
// processes under root have gone to sleep and been woken, summed: { threads, wakeUps }.
export function threadWakeUps(root, name) {
  let threads = 0,
    wakeUps = 0;
  for (const { pid } of processTree(root)) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      if (read(`/proc/${pid}/task/${tid}/comm`)?.trim() !== name) continue;
      const m = read(`/proc/${pid}/task/${tid}/status`)?.match(/^voluntary_ctxt_switches:\s+(\d+)/m);
      if (!m) continue;
      threads++;
      wakeUps += Number(m[1]);
    }
  }
  return { threads, wakeUps };
}

// How often each thread of the app's processes under root has gone to sleep and been woken
// so far, by role and thread name ("app/audio-v3-sessio"), threads of one name summed.
export function wakeUpsByThread(root, app = appName) {
  return sumByThread(root, app, (pid, tid) => {
    const m = read(`/proc/${pid}/task/${tid}/status`)?.match(/^voluntary_ctxt_switches:\s+(\d+)/m);
    return m ? Number(m[1]) : NaN;
  });
}

// The `count` threads that woke most often a second between two wakeUpsByThread readings,
// as text.
export function mostWokenThreads(before, after, elapsedMs, count = 6) {
  return Object.entries(after)
    .map(([key, n]) => [key, ((n - (before[key] ?? 0)) * 1000) / elapsedMs])
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([key, rate]) => `${key} ${rate.toFixed(1)}/s`)
    .join(', ');
}

export const mb = (kb) => (kb / 1024).toFixed(1);

// CPU time (user + system) of a process so far, in ms, or null once it is gone.
export function processCpuMs(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (stat === null) return null;
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // utime, stime in USER_HZ (100)
}

// CPU time so far of each of the run's processes under root, by pid: { pid: { role, ms } }.
// The whole app is every process with a role (the app, its web and network processes).
export function cpuByProcess(root, app = appName) {
  const out = {};
  for (const { pid, name } of processTree(root)) {
    const role = roleOf(name, app);
    if (!role) continue;
    const ms = processCpuMs(pid);
    if (ms !== null) out[pid] = { role, ms };
  }
  return out;
}

// Share of one core each role and the whole app used between two cpuByProcess readings,
// in percent: { app, web, network, total }. A process that appeared in between counts from 0.
export function cpuPercent(before, after, elapsedMs) {
  const shares = { app: 0, web: 0, network: 0, total: 0 };
  for (const [pid, { role, ms }] of Object.entries(after)) {
    const used = ms - (before[pid]?.ms ?? 0);
    shares[role] += used;
    shares.total += used;
  }
  for (const k of Object.keys(shares)) shares[k] = (shares[k] * 100) / elapsedMs;
  return shares;
}

// CPU time so far of the app's threads, by role and thread name ("web/WebKitWebProcess"):
// where a whole-app figure goes. Threads of one name are summed.
export function cpuByThread(root, app = appName) {
  return sumByThread(root, app, threadCpuMs);
}

// `value(pid, tid)` of each thread of the app's processes under root, by role and thread name,
// threads of one name summed; a thread whose value is NaN (gone meanwhile) is left out.
function sumByThread(root, app, value) {
  const out = {};
  for (const { pid, name } of processTree(root)) {
    const role = roleOf(name, app);
    if (!role) continue;
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      const key = `${role}/${read(`/proc/${pid}/task/${tid}/comm`)?.trim() ?? '?'}`;
      const n = value(pid, tid);
      if (!Number.isNaN(n)) out[key] = (out[key] ?? 0) + n;
    }
  }
  return out;
}

// The `count` threads that used most of one core between two cpuByThread readings, as text.
export function busiestThreads(before, after, elapsedMs, count = 6) {
  return Object.entries(after)
    .map(([key, ms]) => [key, ((ms - (before[key] ?? 0)) * 100) / elapsedMs])
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([key, share]) => `${key} ${share.toFixed(1)} %`)
    .join(', ');
}

// The same by family: numbered workers of one pool (llvmpipe-0…7, the compositor's) summed
// under one name, so that a cost spread over many small threads shows as what it is.
export function busiestThreadFamilies(before, after, elapsedMs, count = 6) {
  const families = (threads) => {
    const out = {};
    for (const [key, ms] of Object.entries(threads)) {
      const family = key.replace(/-\d+$/, '-*');
      out[family] = (out[family] ?? 0) + ms;
    }
    return out;
  };
  return busiestThreads(families(before), families(after), elapsedMs, count);
}

export const percent = (share) =>
  `${share.total.toFixed(1)} % (app ${share.app.toFixed(1)}, web ${share.web.toFixed(1)}, network ${share.network.toFixed(1)})`;

// Least-squares slope of y over x for [{ x, y }]: growth per unit of x over every sample.
export function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) ** 2;
  }
  return den === 0 ? NaN : num / den;
}

// Milliseconds on the monotonic clock (CLOCK_MONOTONIC, as process.hrtime).
export const monotonicMs = () => Number(process.hrtime.bigint() / 1000n) / 1000;

// How far the boot-time clock is ahead of the monotonic one (the time the machine slept), once.
let sleptMs = null;
function boottimeAheadMs() {
  if (sleptMs === null) {
    const r = spawnSync(
      'python3',
      ['-c', 'import time; print(time.clock_gettime(time.CLOCK_BOOTTIME) - time.clock_gettime(time.CLOCK_MONOTONIC))'],
      {
        encoding: 'utf8',
      },
    );
    sleptMs = r.status === 0 ? Number(r.stdout) * 1000 : 0;
  }
  return sleptMs;
}

// When a process started, on the monotonic clock of monotonicMs(): the kernel's start time (clock
// ticks after boot, CLOCK_BOOTTIME, 10 ms steps) less the time slept. Null once it is gone.
export function processStartMonotonicMs(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (stat === null) return null;
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  return (ticks * 1000) / 100 - boottimeAheadMs(); // USER_HZ (100)
}

// The machine's load averages, for printing beside a figure that moves with them.
export const loadText = () =>
  `load ${loadavg()
    .map((v) => v.toFixed(1))
    .join(' ')}`;

// Waits until the whole app under root has used less than `quietPercent` of one core over
// `windowMs` (the page has loaded and settled); resolves how long that took in ms.
export async function settled(root, { quietPercent = 1, windowMs = 2_000, timeoutMs = 60_000 } = {}) {
  const began = Date.now();
  for (;;) {
    const from = { at: Date.now(), cpu: cpuByProcess(root) };
    await new Promise((r) => setTimeout(r, windowMs));
    if (cpuPercent(from.cpu, cpuByProcess(root), Date.now() - from.at).total < quietPercent || Date.now() - began > timeoutMs)
      return Date.now() - began;
  }
}

// The first process under root whose kernel name (/proc/<pid>/comm) is `comm`, or null: for
// programs that rewrite their command line (Chromium).
export function descendantNamed(root, comm) {
  return processTree(root).find(({ pid }) => read(`/proc/${pid}/comm`)?.trim() === comm) ?? null;
}
