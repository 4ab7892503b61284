// Start-up and idle memory of the real binary, as a new user meets it.
//
//   xvfb-run -a -s "-screen 0 1400x900x24 -noreset" node bench/startup.mjs build/ostrevane [paintRuns] [memoryRuns] [rounds] [bareWindow] [otherBuild]
//   (-noreset: between two starts no client is connected, and a resetting server refuses the next one)
//
// First paint (paintRuns starts of each kind, without WebDriver, as a user starts it): from the
// process start to the first frame on the screen showing the interface's text, and to the moment
// after which the screen stays unchanged for a second ("settled": fonts, icons and any fade-in
// done). Both are read from the X server's damage reports by bench/first_frame.cpp (built beside
// the bare window) where it was built, else from xwd dumps of the screen, every 20-200 ms. A
// first start has empty data folders and shows the disclaimer; a later start has the disclaimer
// accepted and shows the overview. Given a second build's binary (otherBuild: built in place in
// another tree, since the binary finds its files beside it), its starts of both kinds are taken in
// turn with the others (a difference between two builds is often smaller than between two runs
// of this bench).
// The floor is a bare WebKitGTK window (bench/bare_window.cpp, by default build/bench/
// bench_bare_window) with the same process model and settings and a trivial page, started in
// turn with the two kinds, so that all three meet the same machine load; the application's
// medians are reported as a ratio over the bare window's. The load average is printed before and
// after, since other work on the machine moves every figure.
//
// Memory (memoryRuns starts against the fake QQ service): signed in, a 48-post feed archived, then
// PSS summed over the application and its web and network processes on the overview after five idle
// seconds ("idle"); again after one tour of the views and 35 idle seconds ("toured": what a first
// visit of each view costs once, such as its code and the first TLS connection of the network
// process); and again 35 idle seconds after `rounds` more rounds of navigation through the views
// (60 rounds of six views, one every 0.4 s, stand for an hour of use). Each process is also shown
// on its own, and so is how many of the views taken out of the page were collected since.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { APP_URL, assert, click, fakeQq, settings, startApp, stopFakeQq, waitForText } from '../tests/e2e/harness.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/ostrevane');
const paintRuns = Number(process.argv[3] ?? 5);
const memoryRuns = Number(process.argv[4] ?? 3);
const rounds = Number(process.argv[5] ?? 60);
const bareWindow = path.resolve(process.argv[6] ?? path.join(path.dirname(binary), 'bench', 'bench_bare_window'));
const firstFrameProbe = path.join(path.dirname(binary), 'bench', 'bench_first_frame');
const otherBuild = process.argv[7] ? path.resolve(process.argv[7]) : null;
settings.binary = binary;
const VIEWS = ['/', '/archives', '/media', '/tasks', '/contacts', '/settings'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const processes = () => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), start: Number(fields[19]) };
  } catch {
    return null;
  }
}

// The process's start as milliseconds since the epoch (clock ticks after boot, 100 per second).
function startedAt(pid) {
  const boot = Number(fs.readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)/m)[1]);
  return boot * 1000 + (stat(pid).start * 1000) / 100;
}

function descendants(root) {
  const found = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const pid of processes()) {
      const s = stat(pid);
      if (s && found.includes(s.ppid) && !found.includes(pid)) { found.push(pid); grew = true; }
    }
  }
  return found;
}

// Proportional set size (PSS), summed over `pids`: what the processes cost, with each shared page
// split between all processes that map it. Other WebKit processes on the machine share the
// libraries' pages too and so lower it; the private pages (USS) do not depend on them.
function memoryMb(pids, field = 'Pss') {
  let kb = 0;
  for (const pid of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const read = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
      kb += field === 'Private' ? read('Private_Clean') + read('Private_Dirty') : read(field);
    } catch { /* gone */ }
  }
  return kb / 1024;
}
const pssMb = (pids) => memoryMb(pids);

// "name pid: PSS MB (private MB)" of one process.
function processPss(pid) {
  let name = '?';
  try { name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { /* gone */ }
  return `${name} ${pid}: ${pssMb([pid]).toFixed(0)} (${memoryMb([pid], 'Private').toFixed(0)})`;
}

function isWebKitProcess(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKit'); } catch { return false; }
}

function appPid(app) {
  for (const pid of processes()) {
    const s = stat(pid);
    if (!s || s.ppid !== app.webdriver.pid) continue;
    try { if (fs.readlinkSync(`/proc/${pid}/exe`) === binary) return pid; } catch { /* not ours */ }
  }
  throw new Error('the application process was not found');
}


// Distinct pixel values among every 7th pixel of an xwd dump of the screen, and a digest of it.
function screenState() {
  const dump = execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 256 * 1024 * 1024 });
  const start = dump.readUInt32BE(0) + dump.readUInt32BE(19 * 4) * 12;
  const colours = new Set();
  for (let at = start; at + 4 <= dump.length; at += 28) colours.add(dump.readUInt32LE(at) & 0xffffff);
  return { colours: colours.size, digest: crypto.createHash('sha1').update(dump.subarray(start)).digest('hex') };
}

// The same two moments read from the X server's damage reports (bench/first_frame.cpp): each
// change of the screen is seen as it is drawn, where xwd dumps come 120-200 ms apart on a loaded
// machine. Answers {result(started), stop()} once the probe listens.
async function startProbe() {
  const probe = spawn(firstFrameProbe, ['25000'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: probe.stdout });
  const events = [];
  let wake = () => {};
  await new Promise((resolve, reject) => {
    probe.once('error', reject);
    lines.on('line', (line) => {
      if (line === 'ready') resolve();
      const [kind, at] = line.split(' ');
      if (kind === 'paint' || kind === 'change') { events.push({ kind, at: Number(at) }); wake(); }
    });
  });
  return {
    async result(started) {
      for (;;) {
        const since = events.filter((e) => e.at >= started);
        const paint = since.find((e) => e.kind === 'paint');
        const last = since.at(-1);
        if (paint && Date.now() - last.at >= 1000) return { firstPaint: paint.at - started, settled: last.at - started };
        if (Date.now() - started > 20000) return { firstPaint: paint ? paint.at - started : NaN, settled: NaN };
        await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 100); });
      }
    },
    stop() { probe.kill(); },
  };
}

// The web engine's processes outlive the program for a moment, still writing to its folders.
async function ended(pids) {
  for (let waited = 0; waited < 5000 && pids.some((pid) => stat(pid)); waited += 50) await sleep(50);
}

// Started as a user starts it (no driver), timed from the screen: the first frame showing the
// interface's text (many distinct colours where a blank window has one or two), and the moment
// after which the screen no longer changes for a second (fonts, icons and any fade-in done).
async function paintRun(later, program = binary) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevane-bench-'));
  const dirs = { data: `${root}/data`, cache: `${root}/cache`, config: `${root}/config` };
  if (later) {
    const app = await startApp({ dirs, fakeQq: false });
    await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
    // A later start comes long after the last run has ended, not while its processes still end.
    const previous = descendants(appPid(app));
    await app.quit();
    await ended(previous);
  }
  const env = { ...process.env, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache, XDG_CONFIG_HOME: dirs.config };
  const probe = fs.existsSync(firstFrameProbe) ? await startProbe() : null;
  const started = Date.now();
  const child = spawn(program, [], { env, stdio: 'ignore' });
  try {
    if (probe) return await probe.result(started);
    let firstPaint = NaN;
    let lastChange = NaN;
    let digest = '';
    while (Date.now() - started < 20000) {
      const state = screenState();
      const now = Date.now() - started;
      if (Number.isNaN(firstPaint) && state.colours > 64) firstPaint = now;
      if (state.digest !== digest) { digest = state.digest; lastChange = now; }
      if (!Number.isNaN(firstPaint) && now - lastChange >= 1000) break;
    }
    return { firstPaint, settled: lastChange };
  } finally {
    probe?.stop();
    const running = descendants(child.pid);
    child.kill();
    await ended(running);
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
}

// 48 posts of one owner, a third with pictures, liked and commented by six friends.
function feed() {
  const T0 = 1710000000;
  const owner = { uin: '12345', nickname: '小明' };
  const friends = Array.from({ length: 6 }, (_, i) => ({ uin: String(20001 + i), nickname: `好友${i + 1}` }));
  const items = [];
  let key = 0;
  for (let n = 0; n < 48; n++) {
    const original = {
      cell_id: { cellid: `cell${n}` },
      cell_comm: { time: T0 + n * 86400 },
      cell_summary: { summary: `第 ${n + 1} 条动态：今天天气不错，出去走了走。` },
      cell_userinfo: { user: owner },
    };
    if (n % 3 === 0) {
      original.cell_pic = { picdata: { pic: [{ photourl: { 0: { url: `https://a1.qpic.cn/p${n}.jpg` } } }] } };
    }
    const who = friends[n % friends.length];
    items.push({ comm: { feedskey: `v${key++}`, subid: n % 2 ? 217 : 311, time: T0 + n * 86400 + 3600 }, userinfo: { user: who }, original });
  }
  return items;
}

async function memoryRun() {
  const fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: 'o0012345' },
    profile: { nickname: '小明' },
    feed: { items: feed(), pageSize: 16 },
  });
  const app = await startApp();
  try {
    const { driver } = app;
    await driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
    await app.invoke('start_qr_login');
    assert.equal((await app.invoke('poll_qr_login')).status, 'success');
    await driver.get(APP_URL);
    await app.waitForBridge();
    await waitForText(app, '.account-name', '小明');
    await click(app, '.sidebar-link', '任务');
    const done = await app.invoke('start_feed_archive', { intervalMs: 1000 });
    assert.equal(done.status, 'completed', JSON.stringify(done));
    await click(app, '.sidebar-link', '概览');
    await waitForText(app, '.hero-text p', '本地已保存 48 条动态和 16 张图片。');
    const pids = () => descendants(appPid(app));
    const result = {};
    const measure = (key) => {
      const now = pids();
      result[key] = pssMb(now);
      result[`${key}Private`] = memoryMb(now, 'Private');
      console.log(`  ${key}: ${result[key].toFixed(0)} MB PSS, ${result[`${key}Private`].toFixed(0)} MB private ` +
        `(${now.map(processPss).join(', ')}); WebKit processes on the machine: ${processes().filter(isWebKitProcess).length}`);
    };
    const tour = async (count) => {
      for (let i = 0; i < count; i++) {
        for (const view of VIEWS) {
          await driver.executeScript('location.hash = arguments[0]', `#${view}`);
          await sleep(400);
        }
      }
      await driver.executeScript('location.hash = "#/"');
      // Idle again for longer than WebKit's memory-pressure poll, as after a real session.
      await sleep(35000);
    };
    // Every view the router takes out of the page should be collected: a tree that stays reachable
    // would hold its component and its data for the rest of the session.
    await driver.executeScript(`
      const counts = (window.__benchViews = { left: 0, released: 0 });
      const registry = new FinalizationRegistry(() => { counts.released++; });
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.removedNodes) if (node.nodeType === 1) { counts.left++; registry.register(node, 0); }
        }
      }).observe(document.querySelector('main.page-content'), { childList: true });`);
    await sleep(5000);
    measure('idle');
    await tour(1);
    measure('toured');
    await tour(rounds);
    measure('afterNavigation');
    Object.assign(result, await driver.executeScript('return window.__benchViews'));
    console.log(`  views left: ${result.left}, collected since: ${result.released}`);
    return result;
  } finally {
    await app.quit();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const summary = (results, key, unit, kind = '') => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b);
  console.log(`${kind ? `${kind} start, ` : ""}${key}: min ${values[0].toFixed(0)} / median ${median(values).toFixed(0)} / max ${values.at(-1).toFixed(0)} ${unit}`);
};

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average before: ${load()} (${os.cpus().length} cores)`);
const paints = { first: [], later: [], bare: [], 'other first': [], 'other later': [] };
const kinds = fs.existsSync(bareWindow) ? ['bare', 'first', 'later'] : ['first', 'later'];
if (paintRuns > 0 && kinds.length === 2) console.log(`no bare window at ${bareWindow}: no floor to compare with`);
if (otherBuild) kinds.push('other first', 'other later');
for (let i = 0; i < paintRuns; i++) {
  for (const kind of kinds) {
    const program = kind === 'bare' ? bareWindow : kind.startsWith('other') ? otherBuild : binary;
    const r = await paintRun(kind.endsWith('later'), program);
    paints[kind].push(r);
    console.log(`paint run ${i + 1}, ${kind} start: first paint ${r.firstPaint.toFixed(0)} ms, settled ${r.settled.toFixed(0)} ms`);
  }
}
const memories = [];
for (let i = 0; i < memoryRuns; i++) {
  const r = await memoryRun();
  memories.push(r);
  const percent = (from) => `${(((r.afterNavigation - from) / from) * 100).toFixed(1)} %`;
  console.log(`memory run ${i + 1}: idle ${r.idle.toFixed(0)} MB PSS, after one tour ${r.toured.toFixed(0)} MB, ` +
    `after ${rounds} more navigation rounds ${r.afterNavigation.toFixed(0)} MB (${percent(r.idle)} over idle, ${percent(r.toured)} over the tour)`);
}
stopFakeQq();
console.log(`load average after: ${load()}`);
for (const [kind, runs] of Object.entries(paints)) {
  if (runs.length) { summary(runs, 'firstPaint', 'ms', kind); summary(runs, 'settled', 'ms', kind); }
}
if (paints.bare.length) {
  const floor = median(paints.bare.map((r) => r.firstPaint));
  for (const kind of kinds.filter((k) => k !== 'bare')) {
    console.log(`${kind} start over the bare window, first paint: ${(median(paints[kind].map((r) => r.firstPaint)) / floor).toFixed(2)}x`);
  }
}
if (memories.length) {
  summary(memories, 'idle', 'MB');
  summary(memories, 'toured', 'MB');
  summary(memories, 'afterNavigation', 'MB');
  for (const key of ['idlePrivate', 'touredPrivate', 'afterNavigationPrivate']) summary(memories, key, 'MB');
  memories.forEach((r) => {
    r.growth = ((r.afterNavigation - r.idle) / r.idle) * 100;
    r.growthAfterTour = ((r.afterNavigation - r.toured) / r.toured) * 100;
  });
  summary(memories, 'growth', '%');
  summary(memories, 'growthAfterTour', '%');
}
