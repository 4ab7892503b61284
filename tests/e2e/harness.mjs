// The end-to-end helpers: the real binary started through WebKitWebDriver with fresh XDG folders,
// the fake QQ service, calls through the page's bridge and screenshots.
//
//   import { test, before, after, startApp, fakeQq, assert } from './harness.mjs';
//   before(async () => { app = await startApp(); });
//   test('archive progress', async () => {
//     assert.deepEqual((await app.invoke('get_archive_progress')).status, 'idle');
//   });
//   after(async () => { await app.quit(); });
//
// Every test file runs in order; tests inside a file run in the order they were declared.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Builder, By, until } from 'selenium-webdriver';
import { captureRect } from './xcapture.mjs';

export { assert, By, until };

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const APP_ID = 'io.github.ostrevane';
export const APP_URL = 'ostrevane://app/index.html';

// ---- Registration (read by run.mjs).

export const registry = { files: new Map(), current: null };

function currentFile() {
  const file = registry.current;
  if (!registry.files.has(file)) registry.files.set(file, { tests: [], before: [], after: [] });
  return registry.files.get(file);
}
export function test(name, fn) { currentFile().tests.push({ name, fn }); }
export function before(fn) { currentFile().before.push(fn); }
export function after(fn) { currentFile().after.push(fn); }

// ---- Settings of the run (set by run.mjs).

export const settings = {
  binary: process.env.OSTREVANE_BINARY ?? path.join(repoRoot, 'build', 'ostrevane'),
  artifacts: process.env.OSTREVANE_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'ostrevane-e2e'),
};

export function tempDir(prefix = 'ostrevane-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on port ${port}`);
}

// ---- The fake QQ service: one per run, started on first use.

let fake = null;

export async function fakeQq() {
  if (fake) return fake;
  const child = spawn(process.execPath, [path.join(repoRoot, 'tests', 'fakeqq', 'server.mjs')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`fake QQ service exited with ${code}`)));
  });
  const control = async (method, route, body) => {
    const response = await fetch(`http://127.0.0.1:${ready.port}/__control/${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`fake QQ ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  fake = {
    ...ready,
    child,
    reset: () => control('POST', 'reset', {}),
    state: (object) => control('POST', 'state', object),
    script: (object) => control('POST', 'script', object),
    requests: () => control('GET', 'requests'),
    stop: () => { child.stdin.end(); child.kill('SIGTERM'); },
  };
  return fake;
}

export function stopFakeQq() {
  if (fake) fake.stop();
  fake = null;
}

// ---- The application.

/**
 * Starts the binary with `--automation` through its own WebKitWebDriver.
 * options.dirs: reuse the XDG folders of an earlier run ({data, cache, config}); fresh otherwise.
 * options.env: extra environment (e.g. OSTREVANE_TEST_SAVE_PATH).
 * options.fakeQq: false to start without the fake QQ service's proxy settings.
 * options.stderrFile: where the application's standard error goes (the runner's otherwise).
 */
export async function startApp(options = {}) {
  const root = options.dirs ? null : tempDir();
  const dirs = options.dirs ?? {
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    config: path.join(root, 'config'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  const env = {
    ...process.env,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    TZ: process.env.TZ ?? 'Asia/Shanghai',
    ...(options.env ?? {}),
  };
  if (options.fakeQq !== false) {
    const service = await fakeQq();
    env.OSTREVANE_TEST_PROXY = service.proxy;
    env.OSTREVANE_TEST_CA = service.ca;
  }
  const port = await freePort();
  const stderr = options.stderrFile ? fs.openSync(options.stderrFile, 'a') : 'inherit';
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', stderr] });
  if (typeof stderr === 'number') fs.closeSync(stderr);
  await waitForPort(port, 60000);
  const capabilities = {
    browserName: 'Ostrevane',
    'webkitgtk:browserOptions': { binary: settings.binary, args: ['--automation'] },
  };
  let driver;
  try {
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
  } catch (error) {
    webdriver.kill();
    throw error;
  }
  const app = new App(driver, webdriver, dirs);
  await app.waitForBridge();
  return app;
}

export class App {
  constructor(driver, webdriver, dirs) {
    this.driver = driver;
    this.webdriver = webdriver;
    this.dirs = dirs;
    this.dataDir = path.join(dirs.data, APP_ID);
    this.cacheDir = path.join(dirs.cache, APP_ID);
  }

  // Also waits for the live interface: until it mounts, the page shows its first screen rendered
  // at build time, whose elements the mount replaces (one found before would then be stale).
  async waitForBridge(timeoutMs = 60000) {
    await this.driver.wait(
      async () => this.driver.executeScript(`return !!window.__ostrevane && document.readyState !== "loading" &&
        !document.querySelector('#app[data-first-screen]')`),
      timeoutMs, 'the page never got the bridge and its live interface');
  }

  // {ok: true, value} or {ok: false, message} — the page's view of one bridge call.
  async call(kind, name, args) {
    return this.driver.executeAsyncScript(`
      const [kind, name, args, done] = arguments;
      const bridge = window.__ostrevane;
      if (!bridge) { done({ ok: false, message: 'no bridge on this page' }); return; }
      bridge[kind](name, args).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }),
        (error) => done({ ok: false, message: error instanceof Error ? error.message : String(error),
                          isError: error instanceof Error }));`, kind, name, args ?? {});
  }
  callCommand(name, args) { return this.call('invoke', name, args); }
  callService(name, args) { return this.call('service', name, args); }

  // Resolved value, or throws with the rejection's message.
  async invoke(name, args) { return unwrap(await this.callCommand(name, args), name); }
  async service(name, args) { return unwrap(await this.callService(name, args), name); }

  // Runs an async function body in the page: `return await fetch(...)` etc.
  async evalAsync(body, ...args) {
    return this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      (async (...args) => { ${body} })(...args).then(
        (value) => done({ ok: true, value }), (error) => done({ ok: false, message: String(error && error.message || error) }));`,
    ...args).then((r) => unwrap(r, 'page script'));
  }

  /**
   * Runs fn(driver) with WebDriver switched to the first other window whose URL starts with
   * `urlPrefix` (waiting for it to appear), then switches back to the window that was current.
   */
  async inWindow(urlPrefix, fn, timeoutMs = 60000) {
    const { driver } = this;
    const home = await driver.getWindowHandle();
    try {
      await driver.wait(async () => {
        for (const handle of await driver.getAllWindowHandles()) {
          if (handle === home) continue;
          await driver.switchTo().window(handle);
          if ((await driver.getCurrentUrl()).startsWith(urlPrefix)) return true;
        }
        await driver.switchTo().window(home);
        return false;
      }, timeoutMs, `no window showed ${urlPrefix}`);
      return await fn(driver);
    } finally {
      await driver.switchTo().window(home);
    }
  }

  async assetUrl(file) {
    return this.driver.executeScript('return window.__ostrevane.assetUrl(arguments[0])', file);
  }

  // Full-window PNG in the artifacts folder; returns its path.
  async screenshot(name) {
    // At rest, so the picture shows the view rather than a moment of a theme or layout transition.
    // A screenshot is a record, not a check: an animation still running after a few seconds does
    // not fail it.
    try {
      await settled(this, 5000);
    } catch {
      // taken as it is
    }
    // Two animation frames, so a DOM change just made is painted.
    await this.driver.executeAsyncScript(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const png = captureRect(await this.driver.manage().window().getRect());
    fs.mkdirSync(settings.artifacts, { recursive: true });
    const file = path.join(settings.artifacts, `${name.replace(/[^\w.-]+/g, '_')}.png`);
    fs.writeFileSync(file, png);
    return file;
  }

  // Ends the session (the application exits with its last window) and the driver.
  async quit() {
    try {
      await this.driver.quit();
    } catch {
      // The application may already be gone.
    }
    this.webdriver.kill();
    await new Promise((resolve) => {
      if (this.webdriver.exitCode !== null) resolve();
      else this.webdriver.once('exit', resolve);
    });
  }
}

function unwrap(result, what) {
  if (result && result.ok) return result.value;
  const error = new Error(result ? result.message : `${what}: no answer`);
  error.bridgeMessage = result ? result.message : undefined;
  throw error;
}

// ---- Driving the interface as a user does: visible elements, their texts, real clicks.

// The visible elements matching `css` whose text includes `text` (all visible ones without it).
const VISIBLE_SCRIPT = `
  const [css, text] = arguments;
  return Array.from(document.querySelectorAll(css)).filter((el) => {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== 'hidden' &&
      (text === null || el.textContent.includes(text));
  });`;

export async function visible(app, css, text = null) {
  return app.driver.executeScript(VISIBLE_SCRIPT, css, text);
}

/** Rendered texts (innerText, white space folded to one space) of the visible elements matching `css`. */
export async function texts(app, css) {
  return app.driver.executeScript(`${VISIBLE_SCRIPT.replace('return Array', 'const found = Array')}
    return found.map((el) => el.innerText.replace(/\\s+/g, ' ').trim());`, css, null);
}

/** Waits until `condition()` answers something truthy and returns it. */
export async function waitUntil(condition, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last === undefined ? '' : ` (last: ${last?.message ?? JSON.stringify(last)})`}`);
    }
    await sleep(100);
  }
}

// Until no transition or finite animation runs (an endless one, such as a running task's bar, is
// left out): what is then read or clicked is at rest, not mid-way.
export async function settled(app, timeoutMs = 30000) {
  await waitUntil(async () => app.driver.executeScript(`return document.getAnimations().every((a) =>
    a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`), 'the page to settle', timeoutMs);
}

/**
 * Waits until the first visible element matching `css` shows `expected` (the exact text, or a
 * RegExp) and returns its text.
 */
export async function waitForText(app, css, expected, timeoutMs = 30000) {
  let seen = [];
  try {
    return await waitUntil(async () => {
      seen = await texts(app, css);
      const hit = seen.find((t) => (expected instanceof RegExp ? expected.test(t) : t === expected));
      return hit ?? false;
    }, `${css} to show ${expected}`, timeoutMs);
  } catch (error) {
    error.message += `; shown: ${JSON.stringify(seen)}`;
    throw error;
  }
}

/** Clicks the first visible, enabled element matching `css` (and holding `text`), waiting for it. */
export async function click(app, css, text = null, timeoutMs = 30000) {
  const what = `a clickable ${css}${text === null ? '' : ` holding ${text}`}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const element = await waitUntil(async () => {
      for (const el of await visible(app, css, text)) {
        if (await el.isEnabled()) return el;
      }
      return false;
    }, what, Math.max(0, deadline - Date.now()));
    try {
      await element.click();
      return;
    } catch (error) {
      // The page re-rendered the element between finding and clicking it: look it up again.
      if (error.name !== 'StaleElementReferenceError' || Date.now() > deadline) throw error;
    }
  }
}

/**
 * Screenshots `{name}-dark` in the dark theme, then in the smallest window (760 × 560)
 * `{name}-narrow-dark` and, back in the light theme, `{name}-narrow`. Leaves the window small.
 */
export async function darkAndNarrowScreenshots(app, name) {
  await click(app, '.topbar button[aria-label="切换主题"]');
  await waitUntil(async () => (await visible(app, '.app-shell.app-dark')).length === 1, 'the dark theme');
  await app.screenshot(`${name}-dark`);
  await app.driver.manage().window().setRect({ width: 760, height: 560 });
  await waitUntil(async () => (await visible(app, '.mobile-navigation')).length === 1, 'the mobile layout');
  await app.screenshot(`${name}-narrow-dark`);
  await click(app, '.topbar button[aria-label="切换主题"]');
  await app.screenshot(`${name}-narrow`);
}

/** Runs SQL on an SQLite file through the sqlite3 command-line tool; answers its output. */
export function sqlite(file, sql) {
  return new Promise((resolve, reject) => {
    const child = spawn('sqlite3', ['-cmd', '.timeout 5000', file, sql], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`sqlite3: ${err.trim()}`))));
  });
}

/**
 * The application signed in to the fake QQ service as `owner`, with the whole `feed` archived and
 * the sidebar view `view` shown. `media` maps fake QQ addresses ("host/path") to
 * `{ type, bytes }`; `env` is passed to startApp. Answers the app, the fake service and the path
 * of the archive's database.
 */
export async function archivedApp({ owner, nickname, feed, media = {}, view, env }) {
  const service = await fakeQq();
  await service.reset();
  await service.state({
    login: { pollStates: ['0'], uin: `o00${owner}` },
    profile: { nickname },
    feed: { items: feed, pageSize: 40 },
    media: Object.fromEntries(Object.entries(media).map(([address, { type, bytes }]) => [
      address, { type, base64: bytes.toString('base64') },
    ])),
  });
  const app = await startApp({ env });
  try {
    await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
    await app.invoke('start_qr_login');
    assert.equal((await app.invoke('poll_qr_login')).status, 'success');
    const done = await app.invoke('start_feed_archive', { intervalMs: 2000 });
    assert.equal(done.status, 'completed', JSON.stringify(done));
    await app.driver.get(APP_URL);
    await app.waitForBridge();
    await waitForText(app, '.account-name', nickname);
    await click(app, '.sidebar-link', view);
  } catch (error) {
    await app.quit();
    throw error;
  }
  return { app, fake: service, database: path.join(app.dataDir, 'ostrevane.sqlite3') };
}
