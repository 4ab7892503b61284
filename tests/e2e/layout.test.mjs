// The built views at the default and at the smallest window size, light and dark: the disclaimer's
// consent row on first view, the phone layout's "更多" drawer, the running task's bar, and the
// library's dark colours inside the dark shell.
import {
  APP_URL, after, assert, before, click, fakeQq, settled, sleep, startApp, test, visible, waitForText,
  waitUntil,
} from './harness.mjs';

const OWNER = '12345';
const T0 = 1710000000;
const ME = { uin: OWNER, nickname: '小明' };
const FRIEND = { uin: '20001', nickname: '阿青' };

const SIZES = [['default', 1180, 760], ['smallest', 760, 560]];
const VIEWS = [['overview', '/'], ['archives', '/archives'], ['contacts', '/contacts'], ['settings', '/settings'], ['tasks', '/tasks']];

// Six posts one to a page: with the default interval a task runs for about fifteen seconds.
const FEED = Array.from({ length: 6 }, (_, n) => ({
  comm: { feedskey: `k${n}`, subid: 217, time: T0 + n * 3600 },
  userinfo: { user: FRIEND },
  original: {
    cell_id: { cellid: `cell${n}` },
    cell_comm: { time: T0 + n * 3000 },
    cell_summary: { summary: `第 ${n + 1} 条动态` },
    cell_userinfo: { user: ME },
  },
}));

let app;

async function resize(width, height) {
  await app.driver.manage().window().setRect({ width, height });
  await waitUntil(async () => (await app.driver.executeScript('return innerWidth')) === width, `a window ${width} wide`);
}

async function go(path) {
  await app.driver.executeScript('location.hash = arguments[0]', `#${path}`);
  await sleep(500);
  await settled(app);
}

async function setDark(dark) {
  const now = await app.driver.executeScript('return !!document.querySelector(".app-shell.app-dark")');
  if (now !== dark) await click(app, '.theme-toggle');
  await sleep(300);
  await settled(app);
}

// Relative luminance (0 black … 1 white) of an element's computed colour property.
async function luminance(css, property) {
  const colour = await app.driver.executeScript(
    'const el = document.querySelector(arguments[0]); return el && getComputedStyle(el)[arguments[1]]', css, property);
  assert.ok(colour, `${css} is not on the page`);
  const [r, g, b] = colour.match(/[\d.]+/g).map(Number);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

before(async () => {
  const fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    feed: { items: FEED, pageSize: 1 },
    avatars: { missing: [FRIEND.uin] },
  });
  app = await startApp();
  await resize(1180, 760);
});

after(async () => { await app?.quit(); });

test('the disclaimer shows its consent row on first view and scrolls only its terms', async () => {
  for (const [name, width, height] of SIZES) {
    await resize(width, height);
    await waitForText(app, '.disclaimer-dialog .p-dialog-title', '免责声明与使用须知');
    await sleep(400);
    await settled(app);
    const fit = await app.driver.executeScript(`
      const body = document.querySelector('.disclaimer-dialog .p-dialog-content');
      const row = document.querySelector('.disclaimer-confirm').getBoundingClientRect();
      const box = body.getBoundingClientRect();
      return { bodyScrolls: body.scrollHeight > body.clientHeight + 1, rowInside: row.top >= box.top && row.bottom <= box.bottom + 1,
               rowOnScreen: row.bottom <= innerHeight,
               termsScroll: document.querySelector('.disclaimer-content').scrollHeight > document.querySelector('.disclaimer-content').clientHeight };`);
    assert.deepEqual(fit, { bodyScrolls: false, rowInside: true, rowOnScreen: true, termsScroll: true }, name);
    await app.screenshot(`layout-disclaimer-${name}`);
  }
  await click(app, '.disclaimer-confirm');
  await click(app, '.disclaimer-accept');
  await waitUntil(async () => (await visible(app, '.app-shell')).length === 1, 'the shell');
  await resize(1180, 760);
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await waitForText(app, '.account-name', '小明');
});

test('the running task shows a 7 px bar whose track follows the theme', async () => {
  await resize(1180, 760);
  await go('/tasks');
  await click(app, '.task-actions button', '开始归档');
  await waitUntil(async () => (await visible(app, '.task-running-bar')).length === 1, 'the running bar');
  for (const dark of [false, true]) {
    await setDark(dark);
    const height = await app.driver.executeScript(
      'return document.querySelector(".task-running-bar").getBoundingClientRect().height');
    assert.equal(height, 7);
    const track = await luminance('.task-running-bar', 'backgroundColor');
    assert.ok(dark ? track < 0.4 : track > 0.8, `track luminance ${track} in ${dark ? 'dark' : 'light'}`);
    await app.screenshot(`layout-tasks-running-default-${dark ? 'dark' : 'light'}`);
  }
  await resize(760, 560);
  await app.screenshot('layout-tasks-running-smallest-dark');
  await setDark(false);
  await app.screenshot('layout-tasks-running-smallest-light');
  // The views below show what the task archived.
  await waitUntil(async () => (await visible(app, '.task-running-bar')).length === 0, 'the task to end', 60000);
});

test('the phone layout drawer shows all its entries and closes when the window widens', async () => {
  await resize(760, 560);
  await go('/');
  await click(app, '.mobile-more-button');
  await waitUntil(async () => (await visible(app, '.more-entry', '设置')).length === 1, 'the drawer');
  // Measured once the drawer has finished sliding in, however long that takes on a busy machine.
  await settled(app);
  const drawer = await app.driver.executeScript(`
    const drawer = document.querySelector('.mobile-more-drawer').getBoundingClientRect();
    const content = document.querySelector('.mobile-more-drawer .p-drawer-content');
    const entries = Array.from(document.querySelectorAll('.more-entry')).map((el) => {
      const box = el.getBoundingClientRect();
      return { text: el.querySelector('strong').textContent, height: box.height, inside: box.top >= drawer.top && box.bottom <= drawer.bottom && box.bottom <= innerHeight };
    });
    return { entries, hidden: content.scrollHeight - content.clientHeight, fitsLimit: drawer.height <= Math.min(0.72 * innerHeight, 520) + 1 };`);
  assert.deepEqual(drawer, {
    entries: [{ text: '联系人', height: 64, inside: true }, { text: '设置', height: 64, inside: true }],
    hidden: 0,
    fitsLimit: true,
  });
  await app.screenshot('layout-drawer-smallest-light');

  await resize(1180, 760);
  await waitUntil(async () => (await visible(app, '.p-drawer-mask, .mobile-more-drawer')).length === 0,
    'the drawer and its mask closed');
});

test('each built view at both sizes in both themes; the library turns dark inside the dark shell', async () => {
  for (const [size, width, height] of SIZES) {
    await resize(width, height);
    for (const dark of [false, true]) {
      await setDark(dark);
      for (const [view, path] of VIEWS) {
        await go(path);
        // 阿青's avatar fails: the emptied picture keeps its round placeholder in the card.
        if (view === 'contacts') {
          await waitUntil(async () => (await visible(app, '.contact-avatar[src=""]')).length === 1,
            'the failed avatar emptied');
        }
        await app.screenshot(`layout-${view}-${size}-${dark ? 'dark' : 'light'}`);
      }
      // The settings view is the last one shown: its interval field follows the theme.
      await go('/settings');
      const field = await luminance('.interval-input input', 'backgroundColor');
      assert.ok(dark ? field < 0.3 : field > 0.9, `interval field luminance ${field} in ${dark ? 'dark' : 'light'}`);
    }
  }
  await setDark(false);
});

