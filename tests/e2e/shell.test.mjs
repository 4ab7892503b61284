// The desktop shell seen from the page: the embedded interface, the bridge, local files and the
// page services with their refusals.
import fs from 'node:fs';
import path from 'node:path';
import { APP_URL, after, assert, before, fakeQq, startApp, tempDir, test } from './harness.mjs';

// A 2 × 1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8AAQv8BD/kD/YURmXYAAAAASUVORK5CYII=',
  'base64');

let app;
let picture;
let video;
let database;
let saveTarget;
let openerLog;

before(async () => {
  const scratch = tempDir('ostrevane-e2e-shell-');
  saveTarget = path.join(scratch, 'export.html');
  openerLog = path.join(scratch, 'opened.txt');
  app = await startApp({
    env: { OSTREVANE_TEST_SAVE_PATH: saveTarget, OSTREVANE_TEST_OPENER_LOG: openerLog },
  });
  picture = path.join(app.dataDir, 'images', '2024', '图 1.png');
  video = path.join(app.cacheDir, 'videos', 'v1.mp4');
  database = path.join(app.dataDir, 'ostrevane.sqlite3');
  fs.mkdirSync(path.dirname(picture), { recursive: true });
  fs.mkdirSync(path.dirname(video), { recursive: true });
  fs.writeFileSync(picture, PNG);
  fs.writeFileSync(video, Buffer.concat([Buffer.from('000000186674797069736f6d', 'hex'), Buffer.alloc(1000, 7)]));
  fs.writeFileSync(database, 'not for pages');
});

after(async () => { await app?.quit(); });

test('the main window shows the embedded entry page', async () => {
  const { driver } = app;
  assert.ok((await driver.getCurrentUrl()).startsWith(APP_URL));
  assert.equal(await driver.getTitle(), 'Ostrevane');
  assert.equal(await driver.executeScript('return document.documentElement.lang'), 'zh-CN');
  assert.equal(await driver.executeScript('return !!document.getElementById("app")'), true);
  assert.deepEqual(await app.service('window.list'), ['main']);
  const rect = await driver.manage().window().getRect();
  assert.deepEqual([rect.width, rect.height], [1180, 760]);
  assert.equal(await driver.executeScript('return window.__ostrevane.os'), 'linux');
  assert.equal(await app.service('app.version'), '1.0.3');
  const shot = await app.screenshot('main-window');
  assert.ok(fs.statSync(shot).size > 1000, shot);
});

test('unknown paths of the app origin answer the entry page', async () => {
  for (const url of ['ostrevane://app/', 'ostrevane://app/index.html?x=1#y', 'ostrevane://app/archives']) {
    const answer = await app.evalAsync(
      'const r = await fetch(args[0]); return [r.status, r.headers.get("content-type"), await r.text()];', url);
    assert.equal(answer[0], 200, url);
    assert.match(answer[1], /^text\/html/, url);
    assert.match(answer[2], /<div id="app"><\/div>/, url);
  }
  await app.driver.get('ostrevane://app/archives');
  await app.waitForBridge();
  assert.equal(await app.driver.executeScript('return !!document.getElementById("app")'), true);
  await app.driver.get(APP_URL);
  await app.waitForBridge();
});

test('commands answer through the bridge; unknown ones reject with the exact text', async () => {
  assert.deepEqual(await app.invoke('get_archive_progress'), {
    status: 'idle', pages: 0, fetched: 0, saved: 0, skipped: 0, message: '尚未开始归档',
    retryAt: null, batchRetry: null,
  });
  const nope = await app.callCommand('nope');
  assert.deepEqual(nope, { ok: false, message: 'Command nope not found', isError: true });
  const missing = await app.callService('no.such.service');
  assert.deepEqual([missing.ok, missing.message], [false, 'Service no.such.service not found']);
  const close = await app.callService('window.close', { label: 'main' });
  assert.deepEqual([close.ok, close.message], [false, 'window.close: not allowed']);
  assert.deepEqual(await app.service('window.list'), ['main']);
});

test('malformed bridge requests are refused and the application keeps answering', async () => {
  const details = [
    { id: 'k1', kind: 5, name: 'get_archive_progress' },
    { id: 'k2', kind: null, name: 'get_archive_progress' },
    { id: 'k3', name: 'get_archive_progress' },
    { id: 'k4', kind: 'invoke', name: 7 },
    { id: 'k5', kind: ['invoke'], name: 'get_archive_progress' },
  ];
  const answers = await app.evalAsync(`
    const answers = {};
    // An answer is the call's id, ":", then "v" and the result or "e" and the failure.
    const listen = (event) => {
      const colon = event.detail.indexOf(':');
      const text = event.detail.slice(colon + 1);
      answers[event.detail.slice(0, colon)] = [text[0] === 'v', text.slice(1)];
    };
    document.addEventListener('ostrevane:response', listen);
    for (const detail of args[0]) {
      document.dispatchEvent(new CustomEvent('ostrevane:request', { detail: JSON.stringify(detail) }));
    }
    const deadline = Date.now() + 3000;
    while (Object.keys(answers).length < args[0].length && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 20));
    }
    document.removeEventListener('ostrevane:response', listen);
    return answers;`, details);
  for (const { id } of details) assert.deepEqual(answers[id], [false, 'malformed bridge message'], id);
  assert.equal((await app.invoke('get_archive_progress')).status, 'idle');
});

test('the window cannot be made smaller than 760 × 560', async () => {
  const window = app.driver.manage().window();
  await window.setRect({ width: 400, height: 300 });
  const small = await window.getRect();
  assert.ok(small.width >= 760 && small.height >= 560, JSON.stringify(small));
  await window.setRect({ width: 1400, height: 880 });
  const large = await window.getRect();
  assert.deepEqual([large.width, large.height], [1400, 880]);
  await window.setRect({ width: 1180, height: 760 });
});

test('pictures load through the asset scheme, with ranges; the database is refused', async () => {
  const url = await app.assetUrl(picture);
  assert.match(url, /^asset:\/\/localhost\/%2F/);
  const size = await app.evalAsync(`
    const img = new Image();
    img.src = args[0];
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];`, url);
  assert.deepEqual(size, [2, 1]);

  const part = await app.evalAsync(`
    const r = await fetch(args[0], { headers: { Range: 'bytes=1-3' } });
    return [r.status, r.headers.get('content-range'), Array.from(new Uint8Array(await r.arrayBuffer()))];`, url);
  assert.deepEqual(part, [206, `bytes 1-3/${PNG.length}`, Array.from(PNG.subarray(1, 4))]);

  for (const file of [database, path.join(app.dataDir, 'images', '..', 'ostrevane.sqlite3'), '/etc/hosts']) {
    const refused = await app.evalAsync(
      'const r = await fetch(args[0]); return [r.status, (await r.arrayBuffer()).byteLength];',
      await app.assetUrl(file));
    assert.deepEqual(refused, [403, 0], file);
  }
});

test('cached videos come from the loopback media server with byte ranges', async () => {
  const url = await app.assetUrl(video);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/%2F/);
  const part = await app.evalAsync(`
    const r = await fetch(args[0], { headers: { Range: 'bytes=4-11' } });
    return [r.status, r.headers.get('content-range'), new TextDecoder().decode(await r.arrayBuffer())];`, url);
  assert.deepEqual(part, [206, 'bytes 4-11/1012', 'ftypisom']);
  const refused = await app.evalAsync(
    'const r = await fetch(args[0]); return r.status;',
    url.replace(/%2F[^/]*$/, encodeURIComponent(database)));
  assert.equal(refused, 403);
});

test('the HTTP service refuses addresses outside its hosts without sending anything', async () => {
  const fake = await fakeQq();
  await fake.reset();
  for (const url of ['https://qpic.cn/a.jpg', 'http://h5.qzone.qq.com/', 'https://example.com/',
    'https://user.qzone.qq.com/1']) {
    const answer = await app.callService('http.fetch', { url });
    assert.equal(answer.ok, false, url);
    assert.equal(answer.message, `http.fetch: url not allowed: ${url}`);
  }
  assert.deepEqual(await fake.requests(), []);

  await fake.script({ host: 'a1.qpic.cn', path: '/p.jpg', answers: [{ status: 200, headers: [['Content-Type', 'image/jpeg']], body: 'jpg' }] });
  const allowed = await app.service('http.fetch', { url: 'https://a1.qpic.cn/p.jpg', headers: [['Referer', 'https://user.qzone.qq.com/']] });
  assert.equal(allowed.status, 200);
  assert.equal(Buffer.from(allowed.bodyBase64, 'base64').toString(), 'jpg');
  const seen = await fake.requests();
  assert.equal(seen.length, 1);
  assert.ok(seen[0].headers.some(([n, v]) => n.toLowerCase() === 'referer' && v === 'https://user.qzone.qq.com/'));
});

test('files are written only where the save dialog pointed, and then load as assets', async () => {
  const elsewhere = path.join(path.dirname(saveTarget), 'elsewhere.html');
  const refused = await app.callService('fs.writeText', { path: saveTarget, contents: 'x' });
  assert.equal(refused.ok, false);
  assert.equal(fs.existsSync(saveTarget), false);

  assert.equal(await app.service('dialog.save', { defaultPath: 'export.html', filters: [{ name: 'HTML', extensions: ['html'] }] }), saveTarget);
  await app.service('fs.writeText', { path: saveTarget, contents: '<p>归档</p>' });
  assert.equal(fs.readFileSync(saveTarget, 'utf8'), '<p>归档</p>');
  await app.service('fs.writeBinary', { path: saveTarget, base64: Buffer.from('abc').toString('base64') });
  assert.equal(fs.readFileSync(saveTarget, 'utf8'), 'abc');
  assert.equal((await app.callService('fs.writeText', { path: elsewhere, contents: 'x' })).ok, false);
  assert.equal(fs.existsSync(elsewhere), false);

  const loaded = await app.evalAsync('const r = await fetch(args[0]); return [r.status, await r.text()];',
    await app.assetUrl(saveTarget));
  assert.deepEqual(loaded, [200, 'abc']);
});

test('the opener takes web, mail and phone addresses and refuses files', async () => {
  const refused = await app.callService('opener.open', { url: 'file:///etc/hosts' });
  assert.deepEqual([refused.ok, refused.message], [false, 'opener.open: url not allowed: file:///etc/hosts']);
  await app.service('opener.open', { url: 'https://user.qzone.qq.com/10001' });
  await app.service('opener.open', { url: 'mailto:someone@example.com' });
  assert.deepEqual(fs.readFileSync(openerLog, 'utf8').trim().split('\n'),
    ['https://user.qzone.qq.com/10001', 'mailto:someone@example.com']);
});

test('a page of another origin in a second window has no bridge', async () => {
  await app.service('window.create', {
    label: 'qzone-browser', url: 'https://user.qzone.qq.com/10001', title: 'QQ 空间',
    width: 1000, height: 720, minWidth: 480, minHeight: 500, center: true,
  });
  assert.deepEqual(await app.service('window.list'), ['main', 'qzone-browser']);
  assert.equal(await app.service('window.focus', { label: 'qzone-browser' }), null);
  assert.equal((await app.callService('window.create', { label: 'qzone-browser', url: 'https://user.qzone.qq.com/' })).ok, false);

  const probe = await app.inWindow('https://user.qzone.qq.com/', (driver) => driver.executeAsyncScript(`
    const done = arguments[0];
    let answered = false;
    document.addEventListener('ostrevane:response', () => { answered = true; });
    document.dispatchEvent(new CustomEvent('ostrevane:request',
      { detail: JSON.stringify({ id: 1, kind: 'invoke', name: 'get_login_status', args: {} }) }));
    setTimeout(() => done({
      bridge: typeof window.__ostrevane,
      handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrevane),
      answered,
    }), 500);`));
  assert.deepEqual(probe, { bridge: 'undefined', handler: 'undefined', answered: false });
});

test('the main view refuses to navigate away from the app origin', async () => {
  const before = await app.driver.getCurrentUrl();
  await app.driver.executeScript('location.href = "https://user.qzone.qq.com/"');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await app.driver.getCurrentUrl(), before);
  assert.ok(before.startsWith(APP_URL));
  const frame = await app.evalAsync(`
    const f = document.createElement('iframe');
    f.src = 'https://user.qzone.qq.com/';
    document.body.appendChild(f);
    await new Promise((r) => setTimeout(r, 500));
    let href;
    try { href = f.contentWindow.location.href; } catch { href = 'cross-origin'; }
    f.remove();
    return href;`);
  assert.notEqual(frame, 'cross-origin');
});
