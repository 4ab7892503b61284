// The archive view over an archived feed with pictures, a video, likes, comments and replies:
// tabs and counts, a picture that loads from the local copy once it is scrolled near, the picture
// viewer's zoom and saving, exporting the selection, deleting a post, playing the video, and
// screenshots in the light and dark theme and in the smallest window.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  after, archivedApp, assert, before, click, darkAndNarrowScreenshots, sqlite, tempDir, test, texts, visible,
  waitForText, waitUntil,
} from './harness.mjs';
import { encodePng } from './xcapture.mjs';

const OWNER = '12345';
const DAY = 86400;
const T0 = 1710000000;
const ME = { uin: OWNER, nickname: '小明' };
const QING = { uin: '20001', nickname: '阿青' };
const ZHOU = { uin: '30002', nickname: '老周' };
const PICTURE_HOST = 'a1.qpic.cn';
const VIDEO_HOST = 'photovideo.photo.qq.com';

/** A small RGB PNG: a diagonal blend of two colours, so a screenshot shows which picture is which. */
function png(width, height, [r1, g1, b1], [r2, g2, b2]) {
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const t = (x + y) / (width + height - 2);
      const at = (y * width + x) * 3;
      rgb[at] = Math.round(r1 + (r2 - r1) * t);
      rgb[at + 1] = Math.round(g1 + (g2 - g1) * t);
      rgb[at + 2] = Math.round(b1 + (b2 - b1) * t);
    }
  }
  return encodePng(width, height, rgb);
}

// QQ's picture addresses mostly carry no extension: the bytes decide what the file is.
const pictureUrl = (name) => `https://${PICTURE_HOST}/psc/${name}`;
const PICTURES = {
  'p1-0': png(240, 180, [40, 120, 255], [120, 220, 255]),
  'p1-1': png(240, 180, [255, 140, 60], [255, 220, 120]),
  cover: png(320, 180, [30, 40, 60], [90, 110, 160]),
  far: png(200, 150, [40, 180, 110], [200, 255, 160]),
};
const VIDEO_URL = `https://${VIDEO_HOST}/v/1.mp4`;

function original(n, days, summary, extra = {}, author = ME) {
  return {
    cell_id: { cellid: `cell${n}` },
    cell_comm: { time: T0 + days * DAY },
    cell_summary: { summary },
    cell_userinfo: { user: author },
    ...extra,
  };
}
const picturesOf = (...names) => ({ cell_pic: { picdata: { pic: names.map((name) => ({ photourl: { 0: { url: pictureUrl(name) } } })) } } });

const S1 = original(1, 0, '春天的两张照片', picturesOf('p1-0', 'p1-1'));
const S2 = original(2, 1, '一段小视频', { cell_video: { videourl: VIDEO_URL, coverurl: { 0: { url: pictureUrl('cover') } } } });
const S3 = original(3, 2, '周末去爬山');
const TEXT_POSTS = Array.from({ length: 10 }, (_, i) => original(4 + i, 3 + i, `第 ${4 + i} 条动态：今天也是平常的一天。`));
const S14 = original(14, 20, '最下面的一张照片', picturesOf('far'));
const O1 = original(21, 4, '阿青的动态', {}, QING);
const O2 = original(22, 5, '阿青的第二条动态', {}, QING);
const GUESTBOOK = { cell_id: { cellid: 'gb1' }, cell_comm: { time: T0 + 6 * DAY, appid: 334 } };

let key = 0;
const event = (subid, who, post, hours, extra = {}) => ({
  comm: { feedskey: `a${key++}`, subid, time: post.cell_comm.time + hours * 3600 },
  userinfo: { user: who },
  original: post,
  ...extra,
});
const LIKE = 217;
const COMMENT = 311;
const POSTED = 1;
const commented = (who, post, hours, text) => event(COMMENT, who, post, hours, { summary: { summary: text } });
// The owner answers 阿青's comment: the reply travels inside the comment's stored thread.
const THREAD = {
  cell_comment: {
    main_comment: {
      commentid: 'c1', user: QING, content: '风景真好', date: S3.cell_comm.time + 3600, replynum: 1,
      replys: [{ content: '下次一起去', user: ME, target: QING, date: S3.cell_comm.time + 7200 }],
    },
  },
};
const FEED = [
  event(POSTED, ME, S1, 0), event(POSTED, ME, S2, 0),
  event(COMMENT, QING, { ...S3, ...THREAD }, 1, { summary: { summary: '风景真好' } }),
  commented(ZHOU, S3, 2, '注意安全'), commented(ZHOU, S3, 3, '带上水'), commented(QING, S3, 4, '照片呢？'),
  event(LIKE, QING, S3, 1), event(LIKE, ZHOU, S3, 2),
  ...TEXT_POSTS.map((post) => event(POSTED, ME, post, 0)),
  event(POSTED, ME, S14, 0),
  event(POSTED, QING, O1, 0), event(POSTED, QING, O2, 0),
  { comm: { feedskey: 'gb-event', subid: POSTED, time: GUESTBOOK.cell_comm.time }, userinfo: { user: ZHOU },
    summary: { summary: '来踩踩，祝好！' }, original: GUESTBOOK },
];

let app;
let fake;
let savePath;
let database;
let video;

/** A one-second H.264 MP4 made here, so the web view has a real video to decode. */
function makeVideo() {
  const file = path.join(tempDir('ostrevane-video-'), 'clip.mp4');
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i',
    'sine=frequency=440', '-t', '1', '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-movflags', '+faststart', file,
  ]);
  return fs.readFileSync(file);
}

async function cardHas(text, css) {
  return app.driver.executeScript(`
    const [text, css] = arguments;
    const card = [...document.querySelectorAll('.archive-card')].find((c) => c.querySelector('.archive-content').textContent.includes(text));
    return card ? [...card.querySelectorAll(css)] : null;`, text, css);
}

async function tick(text) {
  const [box] = await cardHas(text, '.archive-check input');
  await box.click();
}

// The decoded pictures of a card: their source's scheme and natural size.
async function shownPictures(text) {
  return app.driver.executeAsyncScript(`
    const [text, done] = arguments;
    const card = [...document.querySelectorAll('.archive-card')].find((c) => c.querySelector('.archive-content').textContent.includes(text));
    Promise.all([...card.querySelectorAll('.archive-picture img')].map(async (img) => {
      try { await img.decode(); } catch { return { scheme: img.src.split(':')[0], width: 0 }; }
      return { scheme: img.src.split(':')[0], width: img.naturalWidth };
    })).then(done);`, text);
}

const pictureRequests = async (name) => (await fake.requests()).filter((r) => r.url === pictureUrl(name));
const hasHeader = (request, name) => request.headers.some(([n]) => n.toLowerCase() === name);

// Clicks on cards scroll the shell; the toolbar must not sit under the sticky top bar.
const toTop = () => app.driver.executeScript('document.querySelector(".app-shell").scrollTop = 0');

async function waitForFile(file, what) {
  return waitUntil(() => fs.existsSync(file) && fs.statSync(file).size > 0 && fs.readFileSync(file), what);
}

before(async () => {
  video = makeVideo();
  const media = Object.fromEntries(Object.entries(PICTURES).map(([name, bytes]) => [
    `${PICTURE_HOST}/psc/${name}`, { type: 'image/png', bytes },
  ]));
  media[`${VIDEO_HOST}/v/1.mp4`] = { type: 'video/mp4', bytes: video };
  savePath = path.join(tempDir('ostrevane-save-'), 'chosen-file');
  ({ app, fake, database } = await archivedApp({
    owner: OWNER, nickname: '小明', feed: FEED, media, view: '归档', env: { OSTREVANE_TEST_SAVE_PATH: savePath },
  }));
});

after(async () => { await app?.quit(); });

test('each tab lists its posts with its count', async () => {
  await waitForText(app, '.archive-header p', '本人动态共 14 条，可搜索或批量管理。');
  const own = await texts(app, '.archive-content');
  assert.equal(own.length, 14);
  assert.deepEqual(own.slice(0, 3), ['春天的两张照片', '一段小视频', '周末去爬山']);
  assert.equal(own[13], '最下面的一张照片');
  assert.deepEqual(await texts(app, '.archive-tab.is-active strong'), ['本人动态']);

  await click(app, '.archive-tab', '其他动态');
  await waitForText(app, '.archive-header p', '其他动态共 2 条，可搜索或批量管理。');
  assert.deepEqual(await texts(app, '.archive-content'), ['阿青的动态', '阿青的第二条动态']);
  await click(app, '.archive-tab', '留言');
  await waitForText(app, '.archive-header p', '留言共 1 条，可搜索或批量管理。');
  assert.deepEqual(await texts(app, '.archive-content'), ['来踩踩，祝好！']);
  assert.deepEqual(await texts(app, '.archive-author-text strong'), ['老周']);
  await click(app, '.archive-tab', '本人动态');
  await waitForText(app, '.archive-header p', '本人动态共 14 条，可搜索或批量管理。');
});

test('a post shows its likes, comments and the reply inside a comment thread', async () => {
  assert.deepEqual(await texts(app, '.archive-card:nth-child(3) .archive-likes'), ['阿青、老周 赞了']);
  assert.deepEqual(await texts(app, '.archive-card:nth-child(3) .archive-fact'), ['4 条评论']);
  const heads = await texts(app, '.archive-card:nth-child(3) .archive-comment > .archive-comment-body > .archive-comment-head strong');
  assert.deepEqual(heads, ['阿青', '老周', '老周']);
  assert.deepEqual(await texts(app, '.archive-card:nth-child(3) .archive-reply .archive-comment-head small:first-of-type'), ['回复 阿青']);
  await click(app, '.archive-comments-toggle', '查看全部 4 条评论');
  await waitForText(app, '.archive-comments-toggle', '收起评论');
  assert.equal((await texts(app, '.archive-card:nth-child(3) .archive-comment > .archive-comment-body > .archive-comment-head')).length, 4);
});

test('pictures load from the local copy, the far one only once it is scrolled near', async () => {
  const near = await waitUntil(async () => {
    const found = await shownPictures('春天的两张照片');
    return found.length === 2 && found;
  }, 'the pictures of the first post');
  assert.deepEqual(near, [{ scheme: 'asset', width: 240 }, { scheme: 'asset', width: 240 }]);

  assert.deepEqual(await texts(app, `.archive-picture-placeholder[data-archive-image="${pictureUrl('far')}"] small`), ['等待加载']);
  assert.deepEqual(await pictureRequests('far'), []);
  await app.driver.executeScript('const s = document.querySelector(".app-shell"); s.scrollTop = s.scrollHeight;');
  const far = await waitUntil(async () => {
    const found = await shownPictures('最下面的一张照片');
    return found.length === 1 && found[0].width > 0 && found;
  }, 'the far picture');
  assert.deepEqual(far, [{ scheme: 'asset', width: 200 }]);

  // Downloaded once, by the back end (with the session's cookie), kept on disk under the bytes' type.
  const asked = await pictureRequests('far');
  assert.equal(asked.length, 1);
  assert.ok(hasHeader(asked[0], 'cookie'));
  const id = await sqlite(database, "SELECT id FROM archive_dynamics WHERE cell_id='cell14'");
  const file = path.join(app.dataDir, 'images', OWNER, `${id}-0.png`);
  assert.deepEqual(fs.readFileSync(file), PICTURES.far);
  await toTop();
});

test('the picture viewer opens, zooms and saves the bytes it shows', async () => {
  await click(app, '.archive-picture', null);
  await waitForText(app, '.image-viewer-percent', '100%');
  assert.equal(await app.driver.executeScript(
    'return document.querySelector(".image-viewer-picture").naturalWidth'), 240);
  await click(app, '.image-viewer-tools button[aria-label="放大"]');
  await waitForText(app, '.image-viewer-percent', '125%');
  await click(app, '.image-viewer-tools button[aria-label="放大"]');
  await waitForText(app, '.image-viewer-percent', '156%');
  await app.screenshot('archive-viewer');
  fs.rmSync(savePath, { force: true });
  await click(app, '.image-viewer-tools button[aria-label="保存图片"]');
  assert.deepEqual(await waitForFile(savePath, 'the saved picture'), PICTURES['p1-0']);
  await waitUntil(async () => (await visible(app, '.image-viewer-save:disabled')).length === 0, 'the save to end');
  assert.deepEqual(await visible(app, '.archive-error'), []);
  await click(app, '.image-viewer-close');
  await waitUntil(async () => (await visible(app, '.image-viewer')).length === 0, 'the viewer to close');
});

test('the selection is exported as one HTML file holding exactly its cards', async () => {
  await tick('周末去爬山');
  await tick('第 5 条动态');
  await waitForText(app, '.archive-selected-count', '已选 2 条');
  fs.rmSync(savePath, { force: true });
  await toTop();
  await click(app, '.archive-export-selected', '导出选中');
  const html = (await waitForFile(savePath, 'the exported file')).toString('utf8');
  assert.match(html, /^<!DOCTYPE html>/i);
  const cards = html.split('<article class="card">').slice(1);
  assert.equal(cards.length, 2);
  assert.match(cards[0], /周末去爬山/);
  assert.match(cards[0], /阿青、老周 赞了/);
  assert.match(cards[1], /第 5 条动态/);
  assert.doesNotMatch(html, /春天的两张照片|第 6 条动态/);
  assert.deepEqual(await visible(app, '.archive-error'), []);
  await tick('周末去爬山');
  await tick('第 5 条动态');
  await waitUntil(async () => (await visible(app, '.archive-selected-count')).length === 0, 'an empty selection');
});

test('deleting a selected post removes it from the list and the database', async () => {
  // A page load starts with an empty selection.
  await toTop();
  await click(app, '.archive-refresh');
  // The reload empties the selection when it lands: a box ticked before that is unticked again.
  await waitUntil(async () => (await visible(app, '.archive-refresh.p-button-loading')).length === 0, 'the reload');
  await waitUntil(async () => (await visible(app, '.archive-selected-count')).length === 0, 'an empty selection');
  await tick('第 5 条动态');
  await waitForText(app, '.archive-selected-count', '已选 1 条');
  await toTop();
  await click(app, '.archive-delete-selected', '删除所选');
  await waitForText(app, '.delete-dialog .p-dialog-title', '删除 1 条归档？');
  await click(app, '.delete-confirm', '确认删除');
  await waitForText(app, '.archive-header p', '本人动态共 13 条，可搜索或批量管理。');
  await waitUntil(async () => (await visible(app, '.p-dialog-mask')).length === 0, 'the dialog to close');
  const shown = await texts(app, '.archive-content');
  assert.equal(shown.length, 13);
  assert.ok(!shown.some((t) => t.startsWith('第 5 条动态')));
  assert.equal(await sqlite(database, "SELECT COUNT(*) FROM archive_dynamics WHERE cell_id='cell5'"), '0');
  assert.equal(await sqlite(database, "SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin='12345'"), '16');
});

test('a click on the video cover downloads the video and plays it in the page', async () => {
  await waitUntil(async () => {
    const [cover] = await cardHas('一段小视频', '.archive-video-picture');
    return cover && app.driver.executeScript('return arguments[0].naturalWidth > 0', cover);
  }, 'the cover picture, loaded from QQ');
  const [cover] = await cardHas('一段小视频', '.archive-video-cover');
  await cover.click();
  const state = await waitUntil(async () => app.driver.executeScript(`
    const player = document.querySelector('video.archive-video');
    return player && player.readyState >= 1 && { src: player.src.split(':')[0], width: player.videoWidth, id: player.id };`),
  'the player with its metadata');
  const id = await sqlite(database, "SELECT id FROM archive_dynamics WHERE cell_id='cell2'");
  assert.deepEqual(state, { src: 'http', width: 320, id: `archive-video-${id}` });
  assert.deepEqual(fs.readFileSync(path.join(app.cacheDir, 'videos', `${OWNER}-${id}.mp4`)), video);
});

test('screenshots: light, dark and the smallest window', async () => {
  await toTop();
  await app.screenshot('archive-light');
  await darkAndNarrowScreenshots(app, 'archive');
  // The first cards, below the fixed top bar.
  await app.driver.executeScript(`
    const shell = document.querySelector('.app-shell');
    shell.scrollTop += document.querySelector('.archive-list').getBoundingClientRect().top - 72;`);
  await app.screenshot('archive-narrow-cards');
  await app.driver.manage().window().setRect({ width: 1400, height: 900 });
});
