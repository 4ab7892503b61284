// Archived pictures and videos made local: after archiving a post with a picture and a video, the
// picture's cached copy loads in the page through the asset scheme and the video's cached copy
// plays from the loopback media server with byte ranges.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  APP_URL, after, assert, before, fakeQq, startApp, tempDir, test, waitForText,
} from './harness.mjs';
import { solidPng } from '../fakeqq/routes/profile.mjs';

const OWNER = '12345';
const PICTURE = 'https://a1.qpic.cn/e2e/p0.jpg';
const VIDEO = 'https://photovideo.photo.qq.com/e2e/v.mp4';
const PNG = solidPng(24, [200, 60, 30]);

let app;
let fake;
let mp4;
let postId;

// A one-second H.264 clip, made here so no binary fixture is kept.
function makeVideo() {
  const file = path.join(tempDir('ostrevane-e2e-video-'), 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10',
    '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', file]);
  return fs.readFileSync(file);
}

function post() {
  return {
    comm: { feedskey: 'm1', subid: 0, time: 1710000000 },
    userinfo: { user: { uin: OWNER, nickname: '小明' } },
    original: {
      cell_id: { cellid: 'media1' },
      cell_comm: { time: 1710000000 },
      cell_summary: { summary: '带图片和视频的动态' },
      cell_userinfo: { user: { uin: OWNER, nickname: '小明' } },
      cell_pic: { picdata: { pic: [{ photourl: { 0: { url: PICTURE } } }] } },
      cell_video: { videourl: VIDEO, coverurl: { 0: { url: PICTURE } } },
    },
  };
}

function mediaRequests(requests, url) {
  return requests.filter((r) => r.url === url);
}

before(async () => {
  mp4 = makeVideo();
  fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    feed: { items: [post()], pageSize: 10 },
    media: {
      'a1.qpic.cn/e2e/p0.jpg': { base64: PNG.toString('base64'), type: 'image/jpeg', referer: 'required' },
      'photovideo.photo.qq.com/e2e/v.mp4': { base64: mp4.toString('base64'), type: 'video/mp4', cookie: 'required' },
    },
  });
  app = await startApp();
  await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await waitForText(app, '.account-name', '小明');
  const done = await app.invoke('start_feed_archive', { intervalMs: 2000 });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  const media = await app.invoke('list_archived_media', { limit: 10, offset: 0, year: null });
  assert.deepEqual(media.items.map((i) => i.mediaType), ['photo', 'video']);
  postId = media.items[0].dynamicId;
});

after(async () => { await app?.quit(); });

test('an archived picture is downloaded once and shown through the asset scheme', async () => {
  const file = await app.invoke('load_archived_image', { id: postId, pictureIndex: 0 });
  // The bytes decide the extension, not the address.
  assert.equal(file, path.join(app.dataDir, 'images', OWNER, `${postId}-0.png`));
  assert.deepEqual(fs.readFileSync(file), PNG);
  assert.equal(await app.invoke('load_archived_image', { id: postId, pictureIndex: 0 }), file);
  assert.equal(mediaRequests(await fake.requests(), PICTURE).length, 1);

  const shown = await app.evalAsync(`
    const img = document.createElement('img');
    img.src = args[0];
    document.body.appendChild(img);
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];`, await app.assetUrl(file));
  assert.deepEqual(shown, [24, 24]);

  const missing = await app.callCommand('load_archived_image', { id: postId, pictureIndex: 1 });
  assert.equal(missing.ok, false);
  assert.equal(missing.message, '该图片没有保存可用的 QQ 地址');
});

test('an archived video is cached and played from the media server with byte ranges', async () => {
  const file = await app.invoke('load_archived_video', { id: postId });
  assert.equal(file, path.join(app.cacheDir, 'videos', `${OWNER}-${postId}.mp4`));
  assert.deepEqual(fs.readFileSync(file), mp4);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), [path.basename(file)]);
  // Cookie first: the server wants it, so the first attempt is the one that succeeded.
  const seen = mediaRequests(await fake.requests(), VIDEO);
  assert.equal(seen.length, 1);
  assert.ok(seen[0].headers.some(([n]) => n.toLowerCase() === 'cookie'));

  const url = await app.assetUrl(file);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\//);
  const part = await app.evalAsync(`
    const r = await fetch(args[0], { headers: { Range: 'bytes=4-7' } });
    return [r.status, r.headers.get('content-range'), new TextDecoder().decode(await r.arrayBuffer())];`, url);
  assert.deepEqual(part, [206, `bytes 4-7/${mp4.length}`, 'ftyp']);

  const played = await app.evalAsync(`
    const video = document.createElement('video');
    video.muted = true;
    video.src = args[0];
    document.body.appendChild(video);
    await new Promise((resolve, reject) => {
      video.addEventListener('loadeddata', resolve, { once: true });
      video.addEventListener('error', () => reject(new Error('video error ' + video.error?.code)), { once: true });
      setTimeout(() => reject(new Error('no video data in time')), 15000);
    });
    return [video.videoWidth, video.videoHeight];`, url);
  assert.deepEqual(played, [64, 48]);
});
