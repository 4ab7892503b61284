// Start-up and idle memory of the real binary, as a new user meets it.
//
//   xvfb-run -a -s "-screen 0 1400x900x24" node bench/startup.mjs build/ostrevane [runs] [cycles]
//
// Each run starts the binary with fresh data folders through WebKitWebDriver and reports:
// - first paint: from the process start (read from /proc) to the page's first contentful paint;
// - settled: to the moment the fonts are loaded and no animation runs any more (an upper bound:
//   it is observed once the driver is connected);
// - PSS summed over the application and its web and network processes, on the dashboard after
//   five idle seconds, and again 35 idle seconds after `cycles` rounds of navigation through the views.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { Builder } = require('selenium-webdriver');

const binary = path.resolve(process.argv[2] ?? 'build/ostrevane');
const runs = Number(process.argv[3] ?? 5);
const cycles = Number(process.argv[4] ?? 60);
const VIEWS = ['/', '/archives', '/media', '/tasks', '/contacts', '/settings'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error('WebKitWebDriver did not listen');
}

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

function pssMb(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      kb += Number(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
    } catch { /* gone */ }
  }
  return kb / 1024;
}

async function findApp(driverPid) {
  for (let i = 0; i < 200; i++) {
    for (const pid of processes()) {
      const s = stat(pid);
      if (!s || s.ppid !== driverPid) continue;
      try { if (fs.readlinkSync(`/proc/${pid}/exe`) === binary) return pid; } catch { /* not ours */ }
    }
    await sleep(20);
  }
  throw new Error('the application did not start');
}

const SETTLED = `
  const done = arguments[0];
  (async () => {
    await document.fonts.ready;
    for (;;) {
      const running = document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity);
      if (running.length === 0) break;
      await Promise.all(running.map((a) => a.finished.catch(() => undefined)));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    return { origin: performance.timeOrigin, fcp: paint ? paint.startTime : null, settled: performance.now() };
  })().then(done);`;

async function oneRun() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevane-bench-'));
  const env = { ...process.env, XDG_DATA_HOME: `${root}/data`, XDG_CACHE_HOME: `${root}/cache`, XDG_CONFIG_HOME: `${root}/config` };
  const port = await freePort();
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  try {
    await waitForPort(port);
    const session = new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      browserName: 'Ostrevane', 'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    }).build();
    const appPid = await findApp(webdriver.pid);
    const started = startedAt(appPid);
    const driver = await session;
    await driver.wait(async () => driver.executeScript('return document.readyState === "complete" && !!document.querySelector(".p-dialog, .app-shell")'), 30000);
    const page = await driver.executeAsyncScript(SETTLED);
    const result = {
      firstPaint: page.fcp === null ? NaN : page.origin + page.fcp - started,
      settled: page.origin + page.settled - started,
    };
    await driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1"); location.reload()');
    await driver.wait(async () => driver.executeScript('return !!document.querySelector(".app-shell")'), 30000);
    await sleep(5000);
    result.idle = pssMb(descendants(appPid));
    for (let i = 0; i < cycles; i++) {
      for (const view of VIEWS) {
        await driver.executeScript('location.hash = arguments[0]', `#${view}`);
        await sleep(150);
      }
    }
    await driver.executeScript('location.hash = "#/"');
    // Idle again for longer than WebKit's memory-pressure poll (30 s), as after a real session.
    await sleep(35000);
    result.afterNavigation = pssMb(descendants(appPid));
    await driver.quit().catch(() => undefined);
    return result;
  } finally {
    webdriver.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const results = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(`run ${i + 1}: first paint ${r.firstPaint.toFixed(0)} ms, settled ${r.settled.toFixed(0)} ms, ` +
    `idle ${r.idle.toFixed(0)} MB PSS, after ${cycles} navigation rounds ${r.afterNavigation.toFixed(0)} MB PSS`);
}
const summary = (key, unit) => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b);
  const median = values[Math.floor(values.length / 2)];
  console.log(`${key}: min ${values[0].toFixed(0)} / median ${median.toFixed(0)} / max ${values.at(-1).toFixed(0)} ${unit}`);
};
summary('firstPaint', 'ms');
summary('settled', 'ms');
summary('idle', 'MB');
summary('afterNavigation', 'MB');
