// The main road of a user, through the interface only: the disclaimer, the QR sign-in, the
// account chip, archiving a feed with a skipped page, retrying it, a batch retry stopped halfway,
// the rate window's pause and the sign-out.
import path from 'node:path';
import {
  after, assert, before, click, fakeQq, sqlite, startApp, test, texts, visible, waitForText, waitUntil,
} from './harness.mjs';
import { avatarColour } from '../fakeqq/routes/profile.mjs';

const UIN = '12345';
// A page the feed refuses for good ("权限" is not retried), so it is skipped at once.
const REFUSED = { status: 200, body: { code: -4001, message: '没有访问权限' } };
const REFUSED_TEXT = 'QQ 空间动态接口返回错误 -4001：没有访问权限';

let app;
let fake;
let database;

function feedItems(count) {
  return Array.from({ length: count }, (_, i) => ({
    comm: { feedskey: `j${i}`, subid: 311, time: 1700000000 + i },
    userinfo: { user: { uin: '20001', nickname: '阿青' } },
  }));
}

async function feedOffsets() {
  return (await fake.requests())
    .filter((r) => new URL(r.url).pathname === '/get_feeds')
    .map((r) => {
      const attach = new URL(r.url).searchParams.get('res_attach');
      if (attach === null) return 0;
      const info = new URLSearchParams(new URLSearchParams(new URLSearchParams(attach).get('att')).get('back_server_info'));
      return Number(info.get('offset'));
    });
}

const statValues = () => texts(app, '.task-stat strong');
// The skip list refreshes after the progress: wait for it rather than read it once.
const filtersShow = (expected) => waitUntil(async () => {
  const shown = await texts(app, '.task-skip-filter');
  return JSON.stringify(shown) === JSON.stringify(expected) || Promise.reject(new Error(JSON.stringify(shown)));
}, `the filters ${expected}`, 5000);
const tagText = async () => (await texts(app, '.task-status-tag'))[0];

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['66', '67', '0'], uin: `o00${UIN}` },
    profile: { nickname: '小明' },
    feed: { items: feedItems(25), pageSize: 10, byOffset: { 10: REFUSED } },
  });
  app = await startApp();
  database = path.join(app.dataDir, 'ostrevane.sqlite3');
});

after(async () => { await app?.quit(); });

test('the disclaimer must be agreed to before the app opens', async () => {
  await waitForText(app, '.disclaimer-dialog .p-dialog-title', '免责声明与使用须知');
  assert.deepEqual(await visible(app, '.app-shell'), []);
  const accept = (await visible(app, '.disclaimer-accept'))[0];
  assert.equal(await accept.isEnabled(), false);
  // The dialog fades in; a click during the fade may land before the box listens.
  await waitUntil(async () => {
    await click(app, '#accept-disclaimer');
    await new Promise((resolve) => setTimeout(resolve, 300));
    return app.driver.executeScript('return document.getElementById("accept-disclaimer").checked');
  }, 'the consent box to be ticked');
  await click(app, '.disclaimer-accept', '同意并进入');
  await waitForText(app, '.account-name', '尚未登录');
  assert.deepEqual(await visible(app, '.disclaimer-dialog'), []);
  assert.equal(await app.driver.executeScript('return localStorage.getItem("ostrevane-disclaimer")'), '2026-07-18-v1');
  // The archiving pace of this journey: the shortest interval the settings allow.
  await app.driver.executeScript('localStorage.setItem("ostrevane-page-interval", "2000")');
});

test('signing in by QR code shows the nickname and the avatar on the account chip', async () => {
  await click(app, '.account-chip');
  await waitForText(app, '.login-dialog .p-dialog-title', '登录 QQ 空间');
  const qr = await waitUntil(async () => app.driver.executeScript(
    'const img = document.querySelector(".qr-image"); return img && img.complete && img.src;'), 'the QR code');
  assert.match(qr, /^data:image\/png;base64,/);
  await waitForText(app, '.login-status', '已扫码，请在手机上确认登录');
  assert.equal((await visible(app, '.qr-scanned')).length, 1);
  await waitForText(app, '.account-name', '小明', 20000);
  await waitUntil(async () => (await visible(app, '.login-dialog')).length === 0, 'the login dialog to close');
  assert.equal((await texts(app, '.account-uin'))[0], `QQ ${UIN}`);

  // The avatar is the service's picture of this number, shown as a data URL.
  const avatar = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const img = document.querySelector('.account-avatar');
    if (!img || img.tagName !== 'IMG') { done(null); return; }
    img.decode().then(() => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      done({ src: img.src.slice(0, 22), size: [img.naturalWidth, img.naturalHeight],
             pixel: Array.from(context.getImageData(1, 1, 1, 1).data.slice(0, 3)) });
    }, () => done('undecodable'));`);
  assert.deepEqual(avatar, { src: 'data:image/png;base64,', size: [4, 4], pixel: avatarColour(UIN) });
  const asked = (await fake.requests()).map((r) => new URL(r.url)).map((u) => `${u.host}${u.pathname}${u.search}`);
  assert.ok(asked.includes(`q.qlogo.cn/g?b=qq&nk=${UIN}&s=100`), JSON.stringify(asked));
  assert.equal((await app.invoke('get_login_status')).status, 'success');
});

test('archiving the feed completes with one skipped page listed for retry', async () => {
  await fake.state({ feed: { byOffset: { 10: REFUSED } } });
  await click(app, '.sidebar-link', '任务');
  await waitForText(app, '.topbar-title h1', '归档任务');
  assert.equal(await tagText(), '未开始');
  await click(app, '.task-start-button', '开始归档');
  await waitForText(app, '.task-status-tag', '进行中', 5000);
  await waitForText(app, '.task-status-tag', '已完成', 30000);
  assert.equal((await texts(app, '.task-message'))[0],
    '归档完成，共保存 24 条记录；另有 1 个异常位置已跳过，可在下方单独重试');
  assert.deepEqual(await statValues(), ['3', '24', '24', '1']);
  // The refused page at 10 is stepped over by one position.
  assert.deepEqual(await feedOffsets(), [0, 10, 11, 21]);

  await waitForText(app, '.task-skip-item-title strong', '第 2 页 · offset 10');
  assert.deepEqual(await texts(app, '.task-skip-item-title .p-tag'), ['待重试']);
  assert.deepEqual(await texts(app, '.task-skip-error'), [REFUSED_TEXT]);
  await filtersShow(['全部 1', '待重试 1', '已恢复 0']);
  await app.screenshot('journey-archived-with-skip');
  assert.deepEqual(await texts(app, '.task-retry-all-button'), ['一键重试（1）']);
});

test('retrying the skipped page alone recovers its records', async () => {
  await fake.reset();
  await fake.state({ feed: { items: feedItems(25), pageSize: 10 } });
  await click(app, '.task-skip-retry', '单独重试');
  await waitForText(app, '.task-skip-notice', '重试成功，已恢复 10 条接口记录');
  await waitForText(app, '.task-skip-item-title .p-tag', '已恢复');
  assert.deepEqual(await texts(app, '.task-skip-retry'), ['已恢复']);
  assert.match((await texts(app, '.task-skip-time'))[0], / · 已重试 1 次 · 最近 .* · 恢复 10 条$/);
  await filtersShow(['全部 1', '待重试 0', '已恢复 1']);
  assert.equal((await statValues())[3], '0');
  assert.deepEqual(await feedOffsets(), [10]);
  assert.equal(await sqlite(database, `SELECT COUNT(*) FROM archive_feeds WHERE owner_uin='${UIN}'`), '25');
});

test('a batch retry stopped by the user ends after the page in hand', async () => {
  // A later run meets two refused pages.
  await fake.reset();
  await fake.state({ feed: { items: feedItems(25), pageSize: 10, byOffset: { 10: REFUSED, 21: REFUSED } } });
  await click(app, '.task-start-button', '开始归档');
  await waitForText(app, '.task-message', '归档完成，共保存 23 条记录；另有 2 个异常位置已跳过，可在下方单独重试', 40000);
  await filtersShow(['全部 2', '待重试 2', '已恢复 0']);

  await fake.reset();
  await fake.state({ feed: { items: feedItems(25), pageSize: 10 } });
  // The longest pause between retries leaves even a slow machine time to stop.
  await app.driver.executeScript('localStorage.setItem("ostrevane-page-interval", "30000")');
  await click(app, '.task-retry-all-button', '一键重试（2）');
  await waitForText(app, '.task-batch-progress p', '正在重试 1/2 · 已恢复 1', 30000);
  await click(app, '.task-stop-button', '停止重试');
  await waitForText(app, '.task-batch-progress strong', '正在停止批量重试…', 15000);
  await waitForText(app, '.task-skip-notice', '已停止批量重试：本次恢复 1 条', 30000);
  await waitUntil(async () => (await visible(app, '.task-stop-button')).length === 0, 'the stop button to go');
  await filtersShow(['全部 2', '待重试 1', '已恢复 1']);
  assert.deepEqual(await feedOffsets(), [10]);
  assert.equal((await app.invoke('get_archive_progress')).batchRetry, null);
  await app.driver.executeScript('localStorage.setItem("ostrevane-page-interval", "2000")');
});

test('a full rate window counts down, then archiving continues', async () => {
  // Written while nothing runs: a window of 300 pages that closes in half a minute, time enough
  // for a slow machine to show the countdown first.
  const now = Math.floor(Date.now() / 1000);
  await sqlite(database, `INSERT OR REPLACE INTO archive_rate_limits(owner_uin,window_started_at,requested_pages)
    VALUES ('${UIN}', ${now - 600 + 30}, 300)`);
  await fake.reset();
  await fake.state({ feed: { items: feedItems(25), pageSize: 10 } });
  await click(app, '.task-start-button', '开始归档');
  await waitForText(app, '.task-status-tag', '频率保护', 20000);
  await waitForText(app, '.task-rate-limit strong', '接口频率保护');
  const countdown = await waitForText(app, '.task-countdown', /^00:[0-3]\d$/);
  assert.deepEqual(await texts(app, '.task-start-button'), [`请等待 ${countdown}`]);
  assert.equal(await (await visible(app, '.task-start-button'))[0].isEnabled(), false);
  assert.match((await texts(app, '.task-rate-limit p'))[0], /^为防止接口请求过于频繁，每 10 分钟最多请求 300 页。归档进度已保存，等待 00:[0-3]\d 后可继续。$/);
  assert.deepEqual(await feedOffsets(), []);

  await waitForText(app, '.task-start-button', '继续归档', 60000);
  assert.deepEqual(await visible(app, '.task-countdown'), []);
  assert.equal((await texts(app, '.task-rate-limit p'))[0],
    '为防止接口请求过于频繁，每 10 分钟最多请求 300 页。归档进度已保存，现在可以继续归档。');
  await click(app, '.task-start-button', '继续归档');
  await waitForText(app, '.task-status-tag', '已完成', 40000);
  assert.ok((await feedOffsets()).length >= 3);
});

test('logging out from the account menu returns to the signed-out state', async () => {
  await click(app, '.account-chip');
  await click(app, '.account-logout-button', '退出登录');
  await waitForText(app, '.account-name', '尚未登录');
  assert.deepEqual(await texts(app, '.account-uin'), ['登录 QQ 空间']);
  assert.equal((await visible(app, 'img.account-avatar')).length, 0);
  await waitForText(app, '.topbar-title h1', '概览');
  assert.deepEqual(await app.invoke('get_login_status'), { status: 'loggedOut', message: '尚未登录', auth: null });
  await click(app, '.sidebar-link', '任务');
  await waitForText(app, '.task-login-notice strong', '请先登录 QQ 空间');
  assert.equal(await (await visible(app, '.task-start-button'))[0].isEnabled(), false);
});
