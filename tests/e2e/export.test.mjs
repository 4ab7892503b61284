// The HTML export of an archived feed, opened in the real web view: one card per post, every time
// written by the document's own script, and archived markup shown as text that runs nothing.
import {
  after, assert, before, fakeQq, startApp, test,
} from './harness.mjs';

const OWNER = '12345';
const T0 = 1710000000;
const ME = { uin: OWNER, nickname: '小明' };
const QING = { uin: '20001', nickname: '阿青' };
const ZHOU = { uin: '30002', nickname: '老周' };
// Were it ever parsed as markup, the broken picture would call its handler in the parent page.
const HOSTILE = '<img src=x onerror="parent.__exportRan=1">晚安';

function post(n, hours, summary, extra = {}) {
  return {
    cell_id: { cellid: `cell${n}` },
    cell_comm: { time: T0 + hours * 3600 },
    cell_summary: { summary },
    cell_userinfo: { user: ME },
    ...extra,
  };
}

const P1 = post(1, 0, '第一条 @{uin:20001,nick:阿青}', {
  cell_pic: { picdata: { pic: [{ photourl: { 0: { url: 'https://a1.qpic.cn/p1-0.jpg' } } }] } },
});
const P2 = post(2, 1, HOSTILE);
const P3 = post(3, 2, '第三条');

let key = 0;
const event = (subid, who, original, minutes, extra = {}) => ({
  comm: { feedskey: `x${key++}`, subid, time: original.cell_comm.time + minutes * 60 },
  userinfo: { user: who },
  summary: { summary: extra.summary ?? '' },
  original: { ...original, ...(extra.comment ? { cell_comment: extra.comment } : {}) },
});
const thread = {
  num: 1,
  main_comment: {
    commentid: 'c1', user: ZHOU, content: '不错', date: T0 + 600,
    replynum: 1, replys: [{ content: '谢谢', date: T0 + 900, user: ME, replyuser: ZHOU }],
  },
};
// Likes (217) and a comment (311) bring the first two posts; the third comes as a post event.
const FEED = [
  event(217, QING, P1, 5), event(311, ZHOU, P1, 10, { summary: '不错', comment: thread }),
  event(217, ZHOU, P2, 3), event(1, ME, P3, 0),
];

let app;

before(async () => {
  const fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    feed: { items: FEED, pageSize: 10 },
  });
  app = await startApp();
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  const done = await app.invoke('start_feed_archive', { intervalMs: 2000 });
  assert.equal(done.status, 'completed', JSON.stringify(done));
});

after(async () => { await app?.quit(); });

// Writes the document into a frame covering the page and answers what its reader would see.
async function openExport(html) {
  return app.evalAsync(`
    const [html] = args;
    document.getElementById('export-frame')?.remove();
    const frame = document.createElement('iframe');
    frame.id = 'export-frame';
    frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:99999;background:#fff';
    document.body.append(frame);
    const doc = frame.contentDocument;
    doc.open();
    doc.write(html);
    doc.close();
    // Let a handler of a broken picture run, had one been created.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const times = Array.from(doc.querySelectorAll('time'));
    return {
      title: doc.title,
      cards: doc.querySelectorAll('article.card').length,
      intro: doc.querySelector('.intro').textContent,
      exportTime: doc.getElementById('export-time').textContent,
      times: times.length,
      filled: times.filter((t) => t.textContent === new Date(Number(t.dataset.time) * 1000).toLocaleString()).length,
      contents: Array.from(doc.querySelectorAll('.content')).map((el) => el.textContent),
      contentElements: Array.from(doc.querySelectorAll('.content *')).map((el) => el.className),
      images: Array.from(doc.querySelectorAll('img')).map((img) => img.className || img.getAttribute('src')),
      stats: Array.from(doc.querySelectorAll('.stats')).map((el) => el.textContent),
      comments: Array.from(doc.querySelectorAll('.comment-meta')).map((el) => el.textContent),
      ran: window.__exportRan ?? null,
    };`, html);
}

test('the exported document shows one card per post and its script fills every time', async () => {
  const html = await app.invoke('export_archived_html', { category: 'self' });
  assert.ok(html.startsWith('<!doctype html><html lang="zh-CN">'), html.slice(0, 80));
  const shown = await openExport(html);
  assert.equal(shown.title, 'QQOstrevane - 本人动态');
  assert.equal(shown.cards, 3);
  assert.match(shown.intro, /^账号 12345 · 共 3 条 · 导出时间 \S/);
  assert.ok(shown.exportTime.length > 0);
  // Three posts, one comment and its reply.
  assert.equal(shown.times, 5);
  assert.equal(shown.filled, 5);
  assert.deepEqual(shown.stats, ['♥ 阿青 赞了　💬 1 条评论', '♥ 老周 赞了　💬 0 条评论', '　💬 0 条评论']);
  assert.equal(shown.comments.length, 2);
  assert.match(shown.comments[0], /^老周 评论于 \S/);
  assert.match(shown.comments[1], /^小明 回复 老周 · \S/);
  assert.deepEqual(shown.images, ['avatar', 'https://a1.qpic.cn/p1-0.jpg', 'avatar', 'avatar']);
  await app.screenshot('export-document');
});

test('archived markup is shown as text: no element is created and nothing runs', async () => {
  const chosen = (await app.invoke('list_archived_feeds', { limit: 10, offset: 0, category: 'self' }))
    .filter((item) => item.content !== '第三条').map((item) => item.id);
  const shown = await openExport(await app.invoke('export_archived_html', { category: 'self', ids: chosen }));
  assert.equal(shown.cards, 2);
  assert.deepEqual(shown.contents, ['第一条 @阿青', HOSTILE]);
  // Only the mention span: the picture tag stayed text.
  assert.deepEqual(shown.contentElements, ['mention']);
  assert.equal(shown.ran, null);
  assert.deepEqual(shown.images.filter((src) => src !== 'avatar'), ['https://a1.qpic.cn/p1-0.jpg']);
  await app.driver.executeScript(`
    const frame = document.getElementById('export-frame').contentWindow;
    frame.scrollTo(0, frame.document.querySelectorAll('article.card')[1].offsetTop - 20);`);
  await app.screenshot('export-hostile-text');

  // The probe works: the same markup written as markup does run its handler.
  const control = await app.evalAsync(`
    const frame = document.createElement('iframe');
    document.body.append(frame);
    frame.contentDocument.open();
    frame.contentDocument.write(args[0]);
    frame.contentDocument.close();
    await new Promise((resolve) => setTimeout(resolve, 500));
    frame.remove();
    return window.__exportRan ?? null;`, HOSTILE);
  assert.equal(control, 1);
});
