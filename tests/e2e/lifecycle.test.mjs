// Start-up and restart: nothing is read or sent at start, and the web view's stored values survive.
import fs from 'node:fs';
import path from 'node:path';
import { after, assert, fakeQq, startApp, test } from './harness.mjs';

let app;
after(async () => { await app?.quit(); });

// Opens a window on a QQ page (served by the fake service) and runs `script` in it.
async function inQqWindow(script) {
  await app.service('window.create', { label: 'qzone-browser', url: 'https://user.qzone.qq.com/10001' });
  return app.inWindow('https://user.qzone.qq.com/', (driver) => driver.executeScript(script));
}

test('start-up touches neither the database nor the network', async () => {
  const fake = await fakeQq();
  await fake.reset();
  app = await startApp();
  assert.deepEqual(await app.invoke('get_login_status'), { status: 'loggedOut', message: '尚未登录', auth: null });
  assert.equal(fs.existsSync(path.join(app.dataDir, 'ostrevane.sqlite3')), false);
  assert.deepEqual(await fake.requests(), []);
});

test('local storage and cookies survive a restart', async () => {
  await app.driver.executeScript('localStorage.setItem("ostrevane-page-interval", "4000")');
  await inQqWindow('document.cookie = "kept=1; max-age=3600; path=/"');
  const dirs = app.dirs;
  await app.quit();
  app = await startApp({ dirs });
  assert.equal(await app.driver.executeScript('return localStorage.getItem("ostrevane-page-interval")'), '4000');
  assert.match(await inQqWindow('return document.cookie'), /kept=1/);
  // The web view's own data stays out of the folders pages may read.
  const cookies = path.join(app.dataDir, 'webview', 'cookies.sqlite');
  assert.ok(fs.existsSync(cookies));
  const status = await app.evalAsync('const r = await fetch(args[0]); return r.status;', await app.assetUrl(cookies));
  assert.equal(status, 403);
});
