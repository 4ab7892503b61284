// The overview, contacts and settings views over an archived feed: counts, the newest posts, the
// interaction ranking with avatars from QQ's avatar store, filtering contacts, the page interval
// and deleting all data.
import {
  APP_URL, after, assert, before, click, fakeQq, startApp, test, texts, visible, waitForText, waitUntil,
} from './harness.mjs';
import { avatarColour } from '../fakeqq/routes/profile.mjs';

const OWNER = '12345';
const DAY = 86400;
const T0 = 1710000000;
const ME = { uin: OWNER, nickname: '小明' };
const QING = { uin: '20001', nickname: '阿青' };
const ZHOU = { uin: '30002', nickname: '老周' };
const LIN = { uin: '40003', nickname: '小林' };

function post(n, days, summary, pictures = 0) {
  const original = {
    cell_id: { cellid: `cell${n}` },
    cell_comm: { time: T0 + days * DAY },
    cell_summary: { summary },
    cell_userinfo: { user: ME },
  };
  if (pictures > 0) {
    original.cell_pic = {
      picdata: { pic: Array.from({ length: pictures }, (_, i) => ({ photourl: { 0: { url: `https://a1.qpic.cn/p${n}-${i}.jpg` } } })) },
    };
  }
  return original;
}

const P1 = post(1, 0, '第一条动态', 2);
const P2 = post(2, 1, '第二条动态');
const P3 = post(3, 2, '第三条动态', 1);
// Markup in a post is text to show, never markup to run.
const P4 = post(4, 3, '<img src=x onerror="document.title=\'pwned\'">晚安');

let key = 0;
const event = (subid, who, original, hours) => ({
  comm: { feedskey: `v${key++}`, subid, time: original.cell_comm.time + hours * 3600 },
  userinfo: { user: who },
  original,
});
const LIKE = 217;
const COMMENT = 311;
// 阿青 likes three posts, 老周 comments twice, 小林 likes once.
const FEED = [
  event(COMMENT, ZHOU, P4, 2), event(LIKE, LIN, P2, 3), event(LIKE, QING, P3, 1),
  event(LIKE, QING, P2, 1), event(COMMENT, ZHOU, P1, 5), event(LIKE, QING, P1, 1),
];

let app;
let fake;

// The shown pictures matching css: source kind, decoded size and (for same-origin ones) a pixel.
async function pictures(css) {
  return app.driver.executeAsyncScript(`
    const [css, done] = arguments;
    Promise.all(Array.from(document.querySelectorAll(css)).map(async (img) => {
      try { await img.decode(); } catch { return { src: img.getAttribute('src'), size: null }; }
      const out = { src: img.src.split(':')[0], size: [img.naturalWidth, img.naturalHeight] };
      try {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        out.pixel = Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
      } catch { /* another origin's picture cannot be read back */ }
      return out;
    })).then(done);`, css);
}

// Signs in through the commands, then reloads the interface so it picks the session up.
async function signInAndReload() {
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await waitForText(app, '.account-name', '小明');
}

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    feed: { items: FEED, pageSize: 4 },
    avatars: { missing: [LIN.uin] },
  });
  app = await startApp();
  await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
  await signInAndReload();
  // The overview is left while the archive fills: a load of it that overlapped the run would
  // rightly ask for the avatars of whoever was stored by then, and again on the next visit.
  await click(app, '.sidebar-link', '任务');
  const done = await app.invoke('start_feed_archive', { intervalMs: 2000 });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  // The overview reads the archive when it is shown.
  await click(app, '.sidebar-link', '概览');
});

after(async () => { await app?.quit(); });

test('the overview counts the archive and shows the three newest posts as text', async () => {
  await waitForText(app, '.hero-text h1', '小明，欢迎回来');
  await waitForText(app, '.hero-text p', '本地已保存 4 条动态和 3 张图片。');
  const cards = await texts(app, '.stat-card .stat-body');
  assert.deepEqual(cards.slice(0, 3), ['动态 4 当前账号本地归档', '照片 3 动态图片总数', '评论 2 4 个赞']);
  assert.match(cards[3], /^本地占用 \d+\.\d (KB|MB) SQLite 资料库$/);

  assert.deepEqual(await texts(app, '.recent-author'), ['小明', '小明', '小明']);
  assert.deepEqual(await texts(app, '.recent-content'),
    ['<img src=x onerror="document.title=\'pwned\'">晚安', '第三条动态', '第二条动态']);
  assert.deepEqual(await visible(app, '.recent-content img'), []);
  assert.equal(await app.driver.getTitle(), 'Ostrevane');
  const meta = await texts(app, '.recent-meta');
  assert.deepEqual(meta.map((m) => m.replace(/^.* · (\d+ 赞 · \d+ 评论)$/, '$1')),
    ['0 赞 · 1 评论', '1 赞 · 0 评论', '2 赞 · 0 评论']);

  await waitForText(app, '.status-card .status-tag', '已完成');
  assert.deepEqual(await texts(app, '.status-progress-row strong'), ['2 页 / 6 条']);
});

test('the ranking orders people by interactions with avatars from the avatar store', async () => {
  await waitForText(app, '.ranking-badge', 'TOP 3');
  assert.deepEqual(await texts(app, '.ranking-person strong'), ['阿青', '老周', '小林']);
  assert.deepEqual(await texts(app, '.ranking-count'), ['3 3 赞 · 0 评论', '2 0 赞 · 2 评论', '1 1 赞 · 0 评论']);
  const widths = await app.driver.executeScript(
    'return Array.from(document.querySelectorAll(".ranking-bar-fill")).map((el) => el.style.width)');
  assert.deepEqual(widths.map((w) => Math.round(parseFloat(w))), [100, 67, 33]);

  // Two pictures from the store; the missing one leaves the glyph.
  const shown = await waitUntil(async () => {
    const found = await pictures('.ranking-avatar img');
    return found.length === 2 && found;
  }, 'the ranking avatars');
  assert.deepEqual(shown, [
    { src: 'blob', size: [4, 4], pixel: avatarColour(QING.uin) },
    { src: 'blob', size: [4, 4], pixel: avatarColour(ZHOU.uin) },
  ]);
  assert.equal((await visible(app, '.ranking-row:nth-child(3) .ranking-avatar .pi-user')).length, 1);
  assert.deepEqual(await pictures('.recent-avatar img'), Array(3).fill({ src: 'blob', size: [4, 4], pixel: avatarColour(OWNER) }));

  // One request per person, though the owner wrote all three posts.
  const asked = (await fake.requests())
    .filter((r) => r.url.startsWith('https://qlogo4.store.qq.com/'))
    .map((r) => new URL(r.url).pathname)
    .sort();
  assert.deepEqual(asked, [OWNER, QING.uin, ZHOU.uin, LIN.uin].sort().map((uin) => `/qzone/${uin}/${uin}/50`));
  await app.screenshot('views-overview');
});

test('the contacts view lists, searches and orders the people', async () => {
  await click(app, '.sidebar-link', '联系人');
  await waitForText(app, '.archive-header-text p', '所有与你有过互动的联系人，共 3 位');
  const names = () => texts(app, '.contact-name');
  assert.deepEqual(await names(), ['阿青', '老周', '小林']);
  assert.deepEqual(await texts(app, '.contact-uin'), ['QQ 20001', 'QQ 30002', 'QQ 40003']);
  assert.deepEqual(await texts(app, '.contact-total strong'), ['3', '2', '1']);

  // The web view loads the avatars itself; the missing one falls back to the empty picture.
  const loaded = await waitUntil(async () => {
    const found = await pictures('.contact-avatar');
    return found.every((p) => p.size !== null || p.src === '') && found;
  }, 'the contact avatars');
  assert.deepEqual(loaded.map((p) => p.size ?? p.src), [[4, 4], [4, 4], '']);

  const search = (await visible(app, '.contacts-search input'))[0];
  const clearSearch = () => app.driver.executeScript(
    'const el = arguments[0]; el.value = ""; el.dispatchEvent(new Event("input"))', search);
  await search.sendKeys('老');
  await waitUntil(async () => (await names()).length === 1, 'the search to narrow the list');
  assert.deepEqual(await names(), ['老周']);
  await clearSearch();
  await search.sendKeys('4000');
  await waitUntil(async () => JSON.stringify(await names()) === '["小林"]', 'a search by number');
  await search.sendKeys('9');
  await waitForText(app, '.page-empty h3', '没有匹配的联系人');
  await clearSearch();
  await waitUntil(async () => (await names()).length === 3, 'the whole list back');

  await click(app, '.contacts-sort');
  await click(app, '.p-select-option', '评论最多');
  await waitUntil(async () => JSON.stringify(await names()) === '["老周","阿青","小林"]', 'the order by comments');
});

test('the settings change the page interval and delete all data, keeping the disclaimer', async () => {
  await click(app, '.sidebar-link', '设置');
  await waitForText(app, '.account-setting p', '小明（QQ 12345）');
  const field = (await visible(app, '.interval-input input'))[0];
  assert.equal(await field.getAttribute('value'), '3000 ms');
  await click(app, '.interval-input .p-inputnumber-increment-button');
  await waitUntil(async () => (await field.getAttribute('value')) === '3500 ms', 'the increased interval');
  assert.equal(await app.driver.executeScript('return localStorage.getItem("ostrevane-page-interval")'), '3500');
  assert.deepEqual(await texts(app, '.version-badge'), ['v1.0.3']);

  await click(app, '.delete-all-button', '删除所有数据');
  await waitForText(app, '.delete-dialog .p-dialog-title', '删除所有数据？');
  await click(app, '.delete-confirm', '确认全部删除');
  await waitForText(app, '.account-name', '尚未登录');
  await waitUntil(async () => (await visible(app, '.delete-dialog')).length === 0, 'the dialog to close');
  // The field falls back to the default, and stores it again.
  assert.equal(await field.getAttribute('value'), '3000 ms');
  assert.equal(await app.driver.executeScript('return localStorage.getItem("ostrevane-page-interval")'), '3000');
  assert.deepEqual(await texts(app, '.account-setting p'), ['尚未登录 QQ 空间']);
  assert.deepEqual(await app.invoke('get_login_status'), { status: 'loggedOut', message: '尚未登录', auth: null });

  // Signed in again, the same account finds nothing; the disclaimer is not asked again.
  await signInAndReload();
  assert.deepEqual(await visible(app, '.disclaimer-dialog'), []);
  assert.equal(await app.driver.executeScript('return localStorage.getItem("ostrevane-disclaimer")'), '2026-07-18-v1');
  await click(app, '.sidebar-link', '概览');
  await waitForText(app, '.hero-text p', '本地已保存 0 条动态和 0 张图片。');
  assert.deepEqual((await texts(app, '.stat-card .stat-value')).slice(0, 3), ['0', '0', '0']);
  assert.deepEqual(await texts(app, '.recent-card .empty-state h3'), ['还没有归档记录']);
  assert.deepEqual(await texts(app, '.ranking-card .empty-state p'), ['归档互动后将在这里生成排行']);
  await waitForText(app, '.status-card .status-tag', '未开始');
});
