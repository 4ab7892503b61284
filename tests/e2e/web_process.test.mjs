// When the web process behind the main window dies, the shell says so on standard error and the
// interface comes back by itself, reading the session from the back end again; without a GPU the
// web processes paint on the CPU, and no process loads a GL driver.
import fs from 'node:fs';
import path from 'node:path';
import {
  APP_URL, after, assert, before, fakeQq, startApp, tempDir, test, waitForText, waitUntil,
} from './harness.mjs';

let app;
let fake;
let log;

// Pids below `root` (not itself) whose command name starts with `name`.
function descendants(root, name) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      parent.set(Number(entry), { ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parent.get(pid)?.ppid; p; p = parent.get(p)?.ppid) if (p === root) return true;
    return false;
  };
  return [...parent].filter(([pid, { comm }]) => comm.startsWith(name) && below(pid)).map(([pid]) => pid);
}

const gpuPresent = fs.existsSync('/dev/dri') && fs.readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
const profileAsks = async () => (await fake.requests()).filter((r) => r.url.startsWith('https://h5.qzone.qq.com/proxy/domain/')).length;

let appPid;

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({ login: { pollStates: ['0'], uin: 'o0010001' }, profile: { nickname: '小明' } });
  log = path.join(tempDir(), 'stderr.txt');
  app = await startApp({ stderrFile: log });
  [appPid] = descendants(app.webdriver.pid, 'ostrevane');
});

after(async () => {
  await app?.quit();
  // WebDriver drops its session when the page crashes, so the application is ended here.
  try { process.kill(appPid, 'SIGTERM'); } catch { /* already gone */ }
});

test('a crashed web process is reported and the interface reloads by itself', async () => {
  await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await waitForText(app, '.account-name', '小明');
  const asked = await profileAsks();

  const web = descendants(app.webdriver.pid, 'WebKitWebProces');
  assert.ok(web.length > 0, 'no web process found');
  if (!gpuPresent) {
    for (const pid of web) {
      const environment = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      assert.ok(environment.includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'), `pid ${pid}`);
    }
    // Nothing is drawn through OpenGL, so no process of the application holds a GL driver.
    const network = descendants(appPid, 'WebKitNetworkPr');
    assert.ok(network.length > 0, 'no network process found');
    for (const pid of [appPid, ...web, ...network]) {
      const drivers = new Set(fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
        .map((line) => line.split(/\s+/)[5] ?? '')
        .filter((file) => /libLLVM|_dri\.so|libEGL_mesa|libGLX_mesa|libgallium/.test(file)));
      assert.deepEqual([...drivers], [], `GL driver mapped in pid ${pid}`);
    }
  }
  // The web process handles SIGSEGV sent from outside; an abrupt end is what a crash looks like.
  for (const pid of web) process.kill(pid, 'SIGKILL');

  // The reloaded interface finds the session through the back end and asks QQ for the profile.
  await waitUntil(async () => (await profileAsks()) > asked, 'the reloaded interface', 20000);
  assert.ok(fs.existsSync(`/proc/${appPid}`), 'the application ended');
  assert.ok(descendants(appPid, 'WebKitWebProces').length > 0, 'no new web process');
  assert.match(fs.readFileSync(log, 'utf8'),
    /ostrevane: the web process of window `main` crashed; reloading the page\n/);
});
