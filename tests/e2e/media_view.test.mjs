// The media timeline over an archived feed with pictures and a video across two years: the wall in
// timeline order, the year filter, the next page on scrolling, a tile showing its cached picture,
// the post dialog playing the video from the loopback media server, and screenshots.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Key } from 'selenium-webdriver';
import {
  after, archivedApp, assert, before, click, darkAndNarrowScreenshots, sqlite, tempDir, test, texts, visible,
  waitForText, waitUntil,
} from './harness.mjs';

const OWNER = '12345';
const ME = { uin: OWNER, nickname: '小明' };
const QING = { uin: '20001', nickname: '阿青' };
const PICTURE_HOST = 'a1.qpic.cn';
const VIDEO_HOST = 'photovideo.photo.qq.com';
const T2023 = 1688169600; // 2023-07-01 08:00 in Shanghai
const T2024 = 1704067200; // 2024-01-01 08:00 in Shanghai
const DAY = 86400;
// Colours and shapes that make the wall's tiles tell apart in a screenshot.
const SHAPES = [
  ['0x4a8cff', '240x180'], ['0xff8a4a', '200x280'], ['0x3cc68a', '240x240'], ['0xb07cff', '260x170'],
  ['0xffc94a', '200x300'], ['0x4ac7d9', '240x200'],
];
const LATER_POSTS = 64;

const dir = tempDir('ostrevane-media-');
// Made without blocking: a blocked event loop misses the fake service closing idle connections
// and then reuses a dead one.
async function ffmpeg(...args) {
  await promisify(execFile)('ffmpeg', ['-v', 'error', '-y', ...args]);
}
async function picture(n) {
  const [colour, size] = SHAPES[n % SHAPES.length];
  const file = path.join(dir, `p${n % SHAPES.length}.png`);
  if (!fs.existsSync(file)) await ffmpeg('-f', 'lavfi', '-i', `color=c=${colour}:s=${size}`, '-frames:v', '1', file);
  return fs.readFileSync(file);
}
// A three-second H.264 clip with an AAC sound track, like QQ's videos: playback starts from the
// click on the cover even though the web view refuses sound without a gesture.
async function clip() {
  const file = path.join(dir, 'clip.mp4');
  await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '3', '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-movflags', '+faststart', file);
  return fs.readFileSync(file);
}

const pictureUrl = (name) => `https://${PICTURE_HOST}/m/${name}`;
const VIDEO_URL = `https://${VIDEO_HOST}/v/m.mp4`;

function original(n, time, summary, extra = {}, author = ME) {
  return {
    cell_id: { cellid: `m${n}` },
    cell_comm: { time },
    cell_summary: { summary },
    cell_userinfo: { user: author },
    ...extra,
  };
}
const picturesOf = (...names) => ({ cell_pic: { picdata: { pic: names.map((name) => ({ photourl: { 0: { url: pictureUrl(name) } } })) } } });

const SPRING = original(1, T2023, '夏天的两张照片', picturesOf('a0', 'a1'));
const FILM = original(2, T2023 + DAY, '一段小视频', {
  cell_video: { videourl: VIDEO_URL, coverurl: { 0: { url: pictureUrl('cover') } } },
}, QING);
// The owner answers 阿青's comment: the reply travels inside the comment's stored thread.
const THREAD = {
  cell_comment: {
    main_comment: {
      commentid: 'c1', user: ME, content: '拍得真好', date: T2023 + DAY + 3600, replynum: 1,
      replys: [{ content: '谢谢', user: QING, target: ME, date: T2023 + DAY + 7200 }],
    },
  },
};
const LATER = Array.from({ length: LATER_POSTS }, (_, i) =>
  original(10 + i, T2024 + i * DAY, `二〇二四年第 ${i + 1} 张`, picturesOf(`b${i}`)));

const event = (post, key, subid = 1, who = post.cell_userinfo.user, extra = {}) => ({
  comm: { feedskey: `k${key}`, subid, time: post.cell_comm.time + (subid === 1 ? 0 : 3600) },
  userinfo: { user: who },
  original: post,
  ...extra,
});
const FEED = [
  ...[SPRING, FILM, ...LATER].map((post, key) => event(post, key)),
  event({ ...FILM, ...THREAD }, 'c', 311, ME, { summary: { summary: '拍得真好' } }),
  event(FILM, 'l', 217, ME),
];
const PICTURE_NAMES = ['a0', 'a1', 'cover', ...LATER.map((_, i) => `b${i}`)];

let app;
let video;
let database;
let files;

// The wall's tiles as laid out on screen, keyed by the picture each shows.
const layout = () => app.driver.executeScript(`
  const wall = document.querySelector('.media-waterfall').getBoundingClientRect();
  return [...document.querySelectorAll('.media-tile')].map((tile) => {
    const box = tile.getBoundingClientRect();
    const picture = tile.querySelector('.media-tile-picture');
    const shown = picture && picture.complete && picture.naturalWidth > 0 ? picture.getBoundingClientRect() : null;
    return {
      image: tile.querySelector('[data-media-image]')?.dataset.mediaImage ?? '',
      text: tile.querySelector('.media-tile-text')?.textContent ?? '',
      left: Math.round(box.left - wall.left),
      top: Math.round(box.top - wall.top),
      width: Math.round(box.width),
      picture: shown && { width: shown.width, height: shown.height, natural: picture.naturalHeight / picture.naturalWidth },
    };
  });`);
// The tiles in reading order as the eye finds it: each column top to bottom, then the columns
// taken row by row, left to right.
async function readingOrder() {
  const tiles = await layout();
  const lefts = [...new Set(tiles.map((tile) => tile.left))].sort((a, b) => a - b);
  const columns = lefts.map((left) => tiles.filter((tile) => tile.left === left).sort((a, b) => a.top - b.top));
  const rows = Math.max(...columns.map((column) => column.length));
  return Array.from({ length: rows }, (_, row) => columns.map((column) => column[row])).flat().filter(Boolean);
}
// The tiles at the top of the wall, left to right (a hovered tile stands 3px higher).
function firstRow(tiles) {
  const top = Math.min(...tiles.map((tile) => tile.top));
  return tiles.filter((tile) => tile.top <= top + 4).sort((a, b) => a.left - b.left);
}
const tileTexts = async () => (await readingOrder()).map((tile) => tile.text);
const toTop = () => app.driver.executeScript('document.querySelector(".app-shell").scrollTop = 0');
async function closeDialog() {
  await click(app, '.media-detail-dialog .p-dialog-close-button');
  await waitUntil(async () => (await visible(app, '.p-dialog-mask')).length === 0, 'the dialog to close');
}
const tileCount = async () => (await visible(app, '.media-tile')).length;

before(async () => {
  video = await clip();
  files = {};
  for (const [n, name] of PICTURE_NAMES.entries()) files[name] = await picture(n);
  const media = Object.fromEntries(Object.entries(files).map(([name, bytes]) => [
    `${PICTURE_HOST}/m/${name}`, { type: 'image/png', bytes },
  ]));
  media[`${VIDEO_HOST}/v/m.mp4`] = { type: 'video/mp4', bytes: video };
  ({ app, database } = await archivedApp({ owner: OWNER, nickname: '小明', feed: FEED, media, view: '媒体' }));
});

after(async () => { await app?.quit(); });

test('the wall shows the first 60 entries oldest first, then the rest on scrolling', async () => {
  await waitForText(app, '.media-count', '共 67 项');
  assert.equal(await tileCount(), 60);
  const shown = await tileTexts();
  assert.deepEqual(shown.slice(0, 4), ['夏天的两张照片', '夏天的两张照片', '一段小视频', '二〇二四年第 1 张']);
  assert.equal(shown[59], '二〇二四年第 57 张');
  assert.deepEqual(await texts(app, '.media-tile.media-video .media-tile-year'), ['2023']);
  assert.deepEqual(await texts(app, '.media-tile.media-video .media-tile-meta strong'), ['阿青']);
  assert.equal((await visible(app, '.media-tile.media-video .media-tile-play')).length, 1);
  // The wall reads across its rows: the first row holds the first entries, left to right, one in
  // each column.
  const placed = await layout();
  const columns = new Set(placed.map((tile) => tile.left)).size;
  assert.ok(columns >= 2 && columns <= 5, `${columns} columns`);
  assert.deepEqual(firstRow(placed).map((tile) => tile.text), shown.slice(0, columns));

  await app.driver.executeScript('const s = document.querySelector(".app-shell"); s.scrollTop = s.scrollHeight;');
  await waitUntil(async () => (await tileCount()) === 67, 'the second page');
  // The page appended below moved no tile to another column, nor changed the order of a column.
  const after = await layout();
  const leftOf = new Map(after.map((tile) => [tile.image, tile.left]));
  assert.deepEqual(placed.map((tile) => leftOf.get(tile.image)), placed.map((tile) => tile.left));
  assert.deepEqual((await tileTexts()).slice(0, 60), shown);
  assert.equal((await tileTexts())[66], '二〇二四年第 64 张');
  await waitForText(app, '.media-load-sentinel', '已经到底了');
});

test('a picture tile shows the picture cached on disk', async () => {
  await toTop();
  const first = await waitUntil(() => app.driver.executeAsyncScript(`
    const done = arguments[0];
    const img = document.querySelector('[data-media-image="${pictureUrl('a0')}"] .media-tile-picture');
    if (!img) return done(false);
    img.decode().then(() => done({ scheme: img.src.split(':')[0], width: img.naturalWidth }), () => done(false));`),
  "the first tile's picture");
  assert.deepEqual(first, { scheme: 'asset', width: 240 });
  const id = await sqlite(database, "SELECT id FROM archive_dynamics WHERE cell_id='m1'");
  assert.deepEqual(fs.readFileSync(path.join(app.dataDir, 'images', OWNER, `${id}-0.png`)), files.a0);
  await app.screenshot('media-wall');
});

test('pictures keep their own shape, between 120px and 420px high, whatever their neighbours', async () => {
  const row = await waitUntil(async () => {
    const tiles = firstRow(await layout());
    return tiles.every((tile) => tile.picture) && tiles;
  }, 'the pictures of the first row');
  const heights = row.map((tile) => tile.picture.height);
  for (const { image, picture } of row) {
    const natural = Math.min(420, Math.max(120, picture.width * picture.natural));
    assert.ok(Math.abs(picture.height - natural) <= 1, `${image}: ${picture.height}px high, ${natural}px by its shape`);
  }
  assert.ok(new Set(heights.map(Math.round)).size > 1, `heights ${heights}`);
});

test('Tab walks the tiles in reading order, across the rows', async () => {
  const order = (await readingOrder()).map((tile) => tile.image);
  const columns = firstRow(await layout()).length;
  const focused = () => app.driver.executeScript(
    'return document.activeElement.closest(".media-tile")?.querySelector("[data-media-image]").dataset.mediaImage ?? null');
  await app.driver.executeScript('document.querySelector(arguments[0]).closest(".media-tile").focus()',
    `[data-media-image="${order[0]}"]`);
  const walked = [await focused()];
  for (let step = 0; step < columns + 1; step++) {
    await app.driver.actions().sendKeys(Key.TAB).perform();
    walked.push(await focused());
  }
  assert.deepEqual(walked, order.slice(0, columns + 2));
  await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  assert.equal(await focused(), order[columns]);
  await app.driver.executeScript('document.activeElement.blur()');
  await toTop();
});

test('the year filter narrows the wall and widens it again', async () => {
  await click(app, '#media-year');
  await click(app, '.p-select-option', '2023 年');
  await waitForText(app, '.media-count', '共 3 项');
  assert.deepEqual(await tileTexts(), ['夏天的两张照片', '夏天的两张照片', '一段小视频']);
  assert.deepEqual(await texts(app, '.media-tile-year'), ['2023', '2023', '2023']);
  await waitForText(app, '.media-load-sentinel', '已经到底了');
  await waitUntil(async () => (await visible(app, '.p-select-overlay')).length === 0, 'the year list to close');
  await app.screenshot('media-year-2023');
  await click(app, '#media-year');
  await click(app, '.p-select-option', '全部年份');
  await waitForText(app, '.media-count', '共 67 项');
  assert.equal(await tileCount(), 60);
});

test('the video tile opens its post, whose video plays from the media server with byte ranges', async () => {
  await click(app, '.media-tile.media-video');
  await waitForText(app, '.media-detail-dialog .p-dialog-title', '原始动态');
  await waitForText(app, '.media-detail .archive-author-text strong', '阿青');
  assert.deepEqual(await texts(app, '.media-detail .archive-content'), ['一段小视频']);
  assert.deepEqual(await texts(app, '.media-comment-text'), ['小明拍得真好']);
  assert.deepEqual(await texts(app, '.media-reply'), ['阿青谢谢']);
  assert.match((await texts(app, '.media-detail .archive-facts'))[0], /^1 个赞 1 条评论$/);
  await waitUntil(() => app.driver.executeScript(
    'const c = document.querySelector(".media-detail .archive-video-picture"); return c && c.naturalWidth > 0;'), 'the cover picture');
  await click(app, '.media-detail .archive-video-cover', '点击播放视频');

  const first = await waitUntil(() => app.driver.executeScript(`
    const v = document.querySelector('.media-detail video');
    return v && v.readyState >= 2 && v.currentTime > 0 && { time: v.currentTime, width: v.videoWidth, src: v.src };`),
  'the video to play');
  assert.equal(first.width, 320);
  assert.match(first.src, /^http:\/\/127\.0\.0\.1:\d+\//);
  const later = await waitUntil(async () => {
    const time = await app.driver.executeScript('return document.querySelector(".media-detail video").currentTime');
    return time > first.time + 0.3 && time;
  }, 'the playback to advance');
  assert.ok(later > first.time);
  const id = await sqlite(database, "SELECT id FROM archive_dynamics WHERE cell_id='m2'");
  assert.deepEqual(fs.readFileSync(path.join(app.cacheDir, 'videos', `${OWNER}-${id}.mp4`)), video);
  const part = await app.evalAsync(`
    const r = await fetch(args[0], { headers: { Range: 'bytes=4-7' } });
    return [r.status, r.headers.get('content-range'), new TextDecoder().decode(await r.arrayBuffer())];`, first.src);
  assert.deepEqual(part, [206, `bytes 4-7/${video.length}`, 'ftyp']);
  await app.screenshot('media-dialog-video');

  await closeDialog();
});

test('screenshots: the dialog of a photo, the dark theme and the smallest window', async () => {
  await toTop();
  await click(app, '.media-tile.media-photo');
  await waitUntil(async () => (await visible(app, '.media-detail-picture')).length === 2, 'both pictures of the post');
  await app.screenshot('media-dialog-photos');
  await closeDialog();
  await darkAndNarrowScreenshots(app, 'media');
  // The mobile layout: two columns 9px apart.
  const [left, right, ...more] = firstRow(await layout());
  assert.equal(more.length, 0);
  assert.ok(Math.abs(right.left - left.left - left.width - 9) <= 1, JSON.stringify([left, right]));
  await app.driver.manage().window().setRect({ width: 1400, height: 900 });
});
