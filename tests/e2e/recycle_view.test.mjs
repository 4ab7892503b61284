// The recycle-bin view in the real window against the fake recycle page and photo service: the
// independent password typed in the password window, deleted albums and photos listed with their
// previews, two photos restored into a new album, an album restored, a restore that half fails,
// a new verification asked for, and screenshots.
import {
  APP_URL, after, assert, before, By, click, fakeQq, settled, startApp, test, texts, visible, waitForText,
  waitUntil,
} from './harness.mjs';

const OWNER = '10001';
const SIGNATURE = 'q7/Zx+y z==';
const PROXY = 'https://user.qzone.qq.com/proxy/domain/photo.qzone.qq.com/cgi-bin/common';
const thumb = (name) => `https://a2.qpic.cn/recycle/${name}`;
const deleted = (lloc, albumId, name) => ({ lloc, albumId, name, pre: thumb(lloc), modifytime: '2024-05-01 10:00:00' });
const PHOTOS = [
  deleted('p1', 'S1', '海边日落'),
  deleted('p2', 'S1', '沙滩'),
  deleted('p3', 'S2', '生日蛋糕'),
  deleted('p4', 'R1', '毕业合影'),
];

let app;
let fake;

const requestsTo = async (endpoint) => (await fake.requests()).filter((r) => r.url.startsWith(`${PROXY}/${endpoint}`));
const formOf = (request) => Object.fromEntries(new URLSearchParams(request.body));

async function tickPhoto(name) {
  const [box] = await app.driver.executeScript(`
    const card = [...document.querySelectorAll('.recycle-photo-card')].find((c) => c.textContent.includes(arguments[0]));
    return card ? [card.querySelector('input')] : [];`, name);
  await box.click();
}

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    recycle: { signature: SIGNATURE, source: 'xhr' },
    photo: {
      pwd2sig: SIGNATURE,
      recycleAlbums: [{ id: 'R1', name: '毕业旅行', num: 1 }, { id: 'R2', name: '旧物', num: 0 }],
      recyclePhotos: PHOTOS,
      albums: [{ id: 'E1', name: '默认相册' }],
    },
  });
  app = await startApp();
  await app.driver.executeScript('localStorage.setItem("ostrevane-disclaimer", "2026-07-18-v1")');
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await waitForText(app, '.account-name', '小明');
  await click(app, '.sidebar-link', '回收站');
});

after(async () => { await app?.quit(); });

test('the independent password is entered in its window, then albums and photos list with previews', async () => {
  await waitForText(app, '.recycle-auth-state h2', '需要验证 QQ 空间独立密码');
  await click(app, '.recycle-verify-button');
  await waitForText(app, '.recycle-auth-tip', '请在弹出窗口完成验证，成功后会自动刷新。');
  await app.inWindow(`https://user.qzone.qq.com/${OWNER}/photo/recycle`, async (driver) => {
    await driver.wait(async () => driver.findElement(By.id('pwd')).isDisplayed(), 15000, 'the form never opened');
    await driver.findElement(By.id('pwd')).sendKeys('indep-pass');
    await driver.findElement(By.id('verify')).click();
  });
  await waitForText(app, '.recycle-summary', '4 张可恢复照片', 30000);
  // The password window closes once the signature is in.
  await waitUntil(async () => (await app.service('window.list')).length === 1, 'the password window to close');

  // The summary can be shown a frame before the lists it counts.
  const listed = async (css, count) => waitUntil(async () => {
    const found = await texts(app, css);
    return found.length === count && found;
  }, `${count} × ${css}`);
  assert.deepEqual(await listed('.recycle-album-button', 3), ['全部照片 所有相册', '毕业旅行 1 张', '旧物 回收站相册']);
  assert.deepEqual(await listed('.recycle-photo-text strong', PHOTOS.length), PHOTOS.map((p) => p.name));
  const pictures = await waitUntil(async () => {
    const found = await app.driver.executeScript(`
      return [...document.querySelectorAll('.recycle-photo-card img')].map((img) => [img.src.slice(0, 22), img.complete && img.naturalWidth]);`);
    return found.length === 4 && found.every(([, width]) => width > 0) && found;
  }, 'the previews');
  assert.deepEqual(pictures.map(([src]) => src), Array(4).fill('data:image/png;base64,'));
  const lists = await requestsTo('cgi_plist_recycle_v2');
  assert.equal(lists.length, 1);
  assert.ok(!lists[0].url.includes('albumId='), lists[0].url);
});

test('"select all" wears the check chip of the photo cards', async () => {
  const looks = await app.driver.executeScript(`
    return ['#select-all-recycle', '.recycle-photo-check'].map((css) => {
      const box = document.querySelector(css);
      const style = getComputedStyle(box);
      const rect = box.getBoundingClientRect();
      return [rect.width, rect.height, style.backgroundColor, style.boxShadow, style.borderRadius, style.accentColor];
    });`);
  assert.deepEqual(looks[0], looks[1]);
  assert.deepEqual(looks[0].slice(0, 2), [20, 20]);
});

test('screenshots of the verified view: light, dark and narrow', async () => {
  await tickPhoto('海边日落');
  await app.screenshot('recycle-verified');
  await click(app, '.topbar button[aria-label="切换主题"]');
  await waitUntil(async () => (await visible(app, '.app-shell.app-dark')).length === 1, 'the dark theme');
  await app.screenshot('recycle-verified-dark');
  const window = app.driver.manage().window();
  // Back to the window's own size afterwards: a larger one would reach past the screen, and the
  // later screenshots would lose their right edge.
  const { width, height } = await window.getRect();
  await window.setRect({ width: 760, height: 560 });
  await waitUntil(async () => (await visible(app, '.mobile-navigation')).length === 1, 'the mobile layout');
  await app.screenshot('recycle-narrow-dark');
  await click(app, '.topbar button[aria-label="切换主题"]');
  await app.screenshot('recycle-narrow');
  await window.setRect({ width, height });
  // A box clicked while the desktop layout still slides in can be missed.
  await waitUntil(async () => (await visible(app, '.mobile-navigation')).length === 0, 'the desktop layout');
  await settled(app);
  await tickPhoto('海边日落');
  await waitForText(app, '.recycle-restore-selected', '恢复所选 (0)');
});

test('two photos restored into a new album: one album created, the restore names it', async () => {
  await tickPhoto('海边日落');
  await tickPhoto('沙滩');
  await click(app, '.recycle-restore-selected', '恢复所选 (2)');
  await waitForText(app, '.recycle-dialog-summary', '将恢复 2 张照片，成功后它们会从回收站中移除。');
  await waitUntil(async () => (await texts(app, '.recycle-recover-dialog .p-select-label')).includes('默认相册'), 'the existing albums');
  await click(app, '.recycle-destination-tab', '新建相册');
  const name = await app.driver.findElement(By.id('recovery-album-name'));
  await name.clear();
  // The driver's typing of a non-Latin text drops characters on a busy machine; the field takes
  // its text as an input event instead, which is what the view listens to.
  await app.driver.executeScript(
    'arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("input", { bubbles: true }));',
    name, '找回的照片');
  await waitUntil(async () => (await name.getAttribute('value')) === '找回的照片', 'the album name');
  await app.screenshot('recycle-recover-dialog');
  await click(app, '.recycle-recover-confirm');
  await waitUntil(async () => (await visible(app, '.recycle-recover-dialog')).length === 0, 'the dialog to close', 30000);
  await waitForText(app, '.recycle-summary', '2 张可恢复照片');
  assert.deepEqual(await texts(app, '.recycle-photo-text strong'), ['生日蛋糕', '毕业合影']);

  const created = await requestsTo('cgi_add_album_v2');
  assert.equal(created.length, 1);
  assert.equal(formOf(created[0]).albumname, '找回的照片');
  const albums = (await app.invoke('list_qzone_albums')).data.albumList;
  const newAlbum = albums.find((a) => a.name === '找回的照片');
  const restores = await requestsTo('cgi_recover_pic_v2');
  assert.equal(restores.length, 1);
  assert.deepEqual([formOf(restores[0]).albumId, formOf(restores[0]).picList], [newAlbum.id, 'S1@p1_p2']);
});

test('an album is restored as a whole after the confirmation', async () => {
  await click(app, '.recycle-album-button', '毕业旅行');
  await waitForText(app, '.recycle-summary', '1 张可恢复照片 · 毕业旅行');
  await waitForText(app, '.recycle-mode-notice strong', '当前为整册恢复模式');
  await click(app, '.recycle-restore-album');
  await click(app, '.recycle-album-confirm');
  await waitUntil(async () => !(await texts(app, '.recycle-album-button')).some((t) => t.includes('毕业旅行')), 'the album to leave the list');
  await waitUntil(async () => (await visible(app, '.p-dialog-mask')).length === 0, 'the confirmation to close');
  const restores = await requestsTo('cgi_recover_album_v2');
  assert.equal(restores.length, 1);
  assert.equal(formOf(restores[0]).albumId, 'R1');
  assert.deepEqual(await texts(app, '.recycle-album-button.active'), ['全部照片 所有相册']);
});

test('a restore that half fails shows the counts, and the list shows what is still deleted', async () => {
  // The first group goes through as usual; the second is answered with counts of a failure.
  await fake.state({ photo: { answers: { recoverPhotos: [null, { body: '{"code":0,"data":{"succ_num":0,"fail_num":1}}' }] } } });
  await waitForText(app, '.recycle-summary', '2 张可恢复照片');
  await tickPhoto('生日蛋糕');
  await tickPhoto('毕业合影');
  await click(app, '.recycle-restore-selected', '恢复所选 (2)');
  await waitUntil(async () => (await texts(app, '.recycle-recover-dialog .p-select-label')).includes('默认相册'), 'the existing albums');
  await click(app, '.recycle-recover-confirm');
  await waitForText(app, '.recycle-error', '照片恢复未完成：请求 1 张，成功 0 张，失败 1 张');
  await waitForText(app, '.recycle-summary', '1 张可恢复照片');
  assert.deepEqual(await texts(app, '.recycle-photo-text strong'), ['毕业合影']);
  assert.deepEqual(await texts(app, '.recycle-dialog-summary'), ['将恢复 1 张照片，成功后它们会从回收站中移除。']);
  const restores = (await requestsTo('cgi_recover_pic_v2')).slice(1).map((r) => [formOf(r).albumId, formOf(r).picList]);
  assert.deepEqual(restores, [['E1', 'S2@p3'], ['E1', 'R1@p4']]);
  await app.screenshot('recycle-partial-failure');
});

test('重新验证 forgets the signature and shows the verification card again', async () => {
  await click(app, '.recycle-recover-cancel');
  await waitUntil(async () => (await visible(app, '.p-dialog-mask')).length === 0, 'the dialog to close');
  await click(app, '.recycle-reverify');
  await waitForText(app, '.recycle-verify-button', '验证独立密码');
  assert.deepEqual(await visible(app, '.recycle-toolbar'), []);
  await app.screenshot('recycle-unverified');
});
