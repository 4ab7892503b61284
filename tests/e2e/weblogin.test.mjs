// Signing in through QQ's own page in a second window, copying the session's cookies into the main
// web view and taking them back at sign-out.
import {
  APP_URL, after, assert, before, click, fakeQq, startApp, test, texts, waitForText, waitUntil,
} from './harness.mjs';

const RAW_UIN = 'o0067890';
const UIN = '67890';
const P_SKEY = 'web-Sk3y*';

let app;
let fake;

// The g_tk of a p_skey: times-33 hash from 5381 over code points.
function bkn(text) {
  let hash = 5381;
  for (const ch of text) hash = (hash + (hash << 5) + ch.codePointAt(0)) | 0;
  return hash & 0x7fffffff;
}

// The Cookie header of one request the main view sends to a QQ host ('' when it sends none).
async function cookiesSentByMainView() {
  const type = await app.evalAsync(`
    const r = await fetch(args[0], { credentials: 'include', mode: 'no-cors', cache: 'no-store' });
    return r.type;`, `https://qlogo4.store.qq.com/qzone/${UIN}/${UIN}/50`);
  assert.equal(type, 'opaque');
  const seen = (await fake.requests()).filter((r) => r.url.startsWith(`https://qlogo4.store.qq.com/qzone/${UIN}/`));
  assert.ok(seen.length > 0, 'the main view sent nothing to the avatar store');
  const last = seen[seen.length - 1];
  return last.headers.filter(([n]) => n.toLowerCase() === 'cookie').map(([, v]) => v).join('; ');
}

function cookieNames(header) {
  return new Set(header.split('; ').filter(Boolean).map((pair) => pair.slice(0, pair.indexOf('='))));
}

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({ login: { uin: RAW_UIN, pSkey: P_SKEY }, profile: { nickname: '网页用户' } });
  app = await startApp();
});

after(async () => { await app?.quit(); });

test('the login window takes the cookies its page set, warms the session up and closes', async () => {
  assert.deepEqual(await app.invoke('check_web_login'),
    { status: 'webLoginCancelled', message: '登录窗口已关闭', auth: null });
  assert.deepEqual(await app.invoke('open_web_login'),
    { status: 'webLoginOpened', message: '请在打开的窗口中完成 QQ 登录', auth: null });
  assert.deepEqual(await app.service('window.list'), ['main', 'qq-web-login']);
  const page = await app.inWindow('https://i.qq.com/', async (driver) => {
    await driver.wait(async () => driver.executeScript('return document.readyState === "complete"'), 60000);
    return { title: await driver.getTitle(), cookie: await driver.executeScript('return document.cookie') };
  });
  assert.equal(page.title, 'QQ 账号登录');
  assert.match(page.cookie, /p_skey=web-Sk3y\*/);
  // A second open only brings the window forward.
  assert.deepEqual(await app.invoke('open_web_login'),
    { status: 'webLoginOpened', message: '登录窗口已打开，请在窗口中完成 QQ 登录', auth: null });
  assert.deepEqual(await app.service('window.list'), ['main', 'qq-web-login']);

  const signedIn = await app.invoke('check_web_login');
  assert.equal(signedIn.status, 'success');
  assert.equal(signedIn.message, '登录成功');
  assert.equal(signedIn.auth.uin, UIN);
  assert.equal(signedIn.auth.gTk, bkn(P_SKEY));
  assert.match(signedIn.auth.userAgent, /^Mozilla\/5\.0 \(/);
  assert.deepEqual(signedIn.auth.cookies,
    { uin: RAW_UIN, skey: '@Sk3y', p_uin: RAW_UIN, pt4_token: 'T4-token', p_skey: P_SKEY });
  await waitUntil(async () => (await app.service('window.list')).length === 1, 'the login window to close');
  assert.deepEqual(await app.service('window.list'), ['main']);

  const warmups = (await fake.requests()).filter((r) => r.url === 'https://h5.qzone.qq.com/mqzone/index');
  assert.equal(warmups.length, 1);
  const sent = warmups[0].headers.find(([n]) => n.toLowerCase() === 'cookie')?.[1] ?? '';
  assert.ok(sent.includes(`p_skey=${P_SKEY}`), sent);
  assert.equal((await app.invoke('get_login_status')).auth.uin, UIN);
});

test('the copied cookies go with the main view\'s requests to QQ until sign-out', async () => {
  // The warm-up's cookie lives only in the session until it is copied.
  assert.equal(cookieNames(await cookiesSentByMainView()).has('qzone_check'), false);
  assert.equal(await app.invoke('sync_cookies_to_webview'), null);
  const copied = await cookiesSentByMainView();
  for (const pair of [`p_skey=${P_SKEY}`, `uin=${RAW_UIN}`, 'qzone_check=w4rm']) {
    assert.ok(copied.split('; ').includes(pair), `${pair} missing from ${copied}`);
  }

  assert.equal(await app.invoke('logout_qzone'), null);
  const names = cookieNames(await cookiesSentByMainView());
  for (const name of ['p_skey', 'uin', 'p_uin', 'skey', 'qzone_check']) assert.equal(names.has(name), false, name);
  const refused = await app.callCommand('sync_cookies_to_webview');
  assert.deepEqual([refused.ok, refused.message], [false, '尚未登录，无法同步 Cookie']);
});

test('the login dialog\'s web route signs in and shows the user', async () => {
  await fake.reset();
  await fake.state({ login: { uin: RAW_UIN, pSkey: P_SKEY }, profile: { nickname: '网页用户' } });
  await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await click(app, '.account-chip');
  await click(app, '.login-web-button', '使用 QQ 账号密码登录');
  await waitForText(app, '.account-name', '网页用户', 20000);
  assert.deepEqual(await texts(app, '.account-uin'), [`QQ ${UIN}`]);
  await waitUntil(async () => (await app.service('window.list')).length === 1, 'the login window to close');
  // Signing in copies the session into the main view.
  await waitUntil(async () => cookieNames(await cookiesSentByMainView()).has('qzone_check'), 'the copied cookies');
});
