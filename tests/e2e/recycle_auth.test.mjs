// The independent-password window in the real web view against the fake recycle page: the capture
// scripts find the signature wherever the page puts it, the poll answers it, and every new window
// starts from an empty store.
import {
  after, assert, before, By, fakeQq, sleep, startApp, test, waitUntil,
} from './harness.mjs';

const OWNER = '10001';
const OTHER = '20002';
const PASSWORD = 'indep-pass';
const LABEL = 'qzone-recycle-auth';
const MARKER = '__OSV_PWD2SIG__';
const pageOf = (uin) => `https://user.qzone.qq.com/${uin}/photo/recycle`;

let app;
let fake;

async function signIn(uin) {
  await fake.state({ login: { pollStates: ['0'], uin: `o00${uin}` } });
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
}

async function windows() {
  return app.service('window.list');
}

// Runs fn(driver) in the recycle window once its page has loaded.
async function inRecycleWindow(uin, fn) {
  return app.inWindow(pageOf(uin), async (driver) => {
    await driver.wait(async () => driver.executeScript('return document.readyState === "complete"'), 10000);
    return fn(driver);
  });
}

async function reopen(source, extra = {}) {
  await app.invoke('close_recycle_password_window');
  await fake.state({ recycle: { source, ...extra } });
  assert.equal(await app.invoke('open_recycle_password_window'), null);
}

async function enterPassword(uin, password) {
  await inRecycleWindow(uin, async (driver) => {
    // The form opens only through the "回收站" entry, which the window's script clicks.
    await driver.wait(async () => driver.findElement(By.id('pwd')).isDisplayed(), 5000, 'the form never opened');
    await driver.findElement(By.id('pwd')).sendKeys(password);
    await driver.findElement(By.id('verify')).click();
    await driver.wait(async () => (await driver.findElement(By.id('msg')).getText()) !== '', 5000);
  });
}

// Polls as the recycle-bin view does (faster); answers the signature and the number of polls.
async function pollSignature(polls = 8) {
  for (let i = 1; i <= polls; i++) {
    const signature = await app.invoke('check_recycle_password');
    if (signature !== null) return { signature, polls: i };
    await sleep(300);
  }
  return { signature: null, polls };
}

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  app = await startApp();
});

after(async () => { await app?.quit(); });

test('signed out, the window does not open and the poll answers null', async () => {
  const refused = await app.callCommand('open_recycle_password_window');
  assert.deepEqual([refused.ok, refused.message], [false, '尚未登录 QQ 空间']);
  assert.deepEqual(await windows(), ['main']);
  assert.equal(await app.invoke('check_recycle_password'), null);
  assert.equal(await app.invoke('close_recycle_password_window'), null);
});

test('each place the page puts the signature: open, enter the password, poll, close', async () => {
  await signIn(OWNER);
  const sources = ['xhr', 'fetch', 'resource', 'datacenter', 'object', 'storage', 'frame', 'cookie'];
  for (const source of sources) {
    const signature = source === 'cookie' ? 'ck-Sig_9.x' : `${source}/Zx+y z==`;
    await reopen(source, { signature });
    assert.deepEqual(await windows(), ['main', LABEL], source);
    // A new window never answers the signature of the verification before it.
    assert.equal(await app.invoke('check_recycle_password'), null, source);
    if (source === 'xhr') {
      await enterPassword(OWNER, 'wrong');
      assert.equal((await pollSignature(3)).signature, null);
      await inRecycleWindow(OWNER, async (driver) => driver.findElement(By.id('pwd')).clear());
    }
    await enterPassword(OWNER, PASSWORD);
    const found = await pollSignature();
    assert.equal(found.signature, signature, source);
    assert.ok(found.polls <= 4, `${source}: ${found.polls} polls`);
    if (source === 'xhr') await inRecycleWindow(OWNER, () => app.screenshot('recycle-auth-verified'));
    assert.equal(await app.invoke('close_recycle_password_window'), null);
    assert.deepEqual(await windows(), ['main'], source);
    // Held until a new window is opened.
    assert.equal(await app.invoke('check_recycle_password'), signature, source);
  }
  // The page got the session's cookies from the very first request.
  const pages = (await fake.requests()).filter((r) => r.url === pageOf(OWNER));
  assert.equal(pages.length, sources.length);
});

test('"回收站" is clicked once per window, and a new window starts with empty storage', async () => {
  await reopen('none');
  const clicks = () => inRecycleWindow(OWNER, (driver) => driver.executeScript('return localStorage.getItem("recycleClicks")'));
  await waitUntil(async () => (await clicks()) === '1', 'the first click');
  await sleep(1800);
  assert.equal(await clicks(), '1');
  await inRecycleWindow(OWNER, (driver) => driver.navigate().refresh());
  await sleep(1200);
  assert.equal(await clicks(), '1');
  assert.equal(await inRecycleWindow(OWNER, (d) => d.findElement(By.id('form')).isDisplayed()), false);

  await reopen('none');
  await waitUntil(async () => (await clicks()) === '1', 'the click in the new window');
  await sleep(900);
  assert.equal(await clicks(), '1');
});

test('the request hooks: pattern, case and minimum-length rules', async () => {
  await reopen('none');
  // [what the page does, the address it starts from, the signature published or null]
  const cases = [
    ['xhr("/x?PWD2SIG=abcde")', '', 'abcde'],
    ['xhr("/x?pwd2sig=abcd")', '', null],
    ['xhr("/x?a=1&pwd2sig=abc%2Bdef+g&b=2")', '', 'abc+def g'],
    ['xhr("/x?pwd2sig=abcde#top")', '', 'abcde#top'],
    ['xhr("/x?xpwd2sig=abcde")', '', null],
    ['xhr("/x?pwd2sig=abcde%E0%A4%A")', '', null],
    ['xhr("/x", "a=1&pwd2sig=bodysig1")', '', 'bodysig1'],
    ['form("PWD2SIG", "abcdefg")', '', null],
    ['form("pwd2sig", "abcdefg")', '', 'abcdefg'],
    ['fetch(new Request("/x?pwd2sig=request1"))', '', 'request1'],
    ['xhr("/x?pwd2sig=keeps-query")', '?p=1#old', 'keeps-query'],
  ];
  const results = await inRecycleWindow(OWNER, (driver) => driver.executeScript(`
    const path = location.pathname;
    const xhr = (url, body) => { const x = new XMLHttpRequest(); x.open('POST', url); x.send(body); };
    const form = (name, value) => { const f = new FormData(); f.append(name, value); fetch('/x', { method: 'POST', body: f }); };
    return arguments[0].map(([action, start]) => {
      history.replaceState(null, '', path + start);
      document.title = 'page';
      eval(action);
      return { title: document.title, search: location.search, hash: location.hash };
    });`, cases));
  cases.forEach(([action, start, expected], i) => {
    const got = results[i];
    if (expected === null) {
      assert.deepEqual(got, { title: 'page', search: start.split('#')[0], hash: start.includes('#') ? '#old' : '' }, action);
    } else {
      assert.deepEqual(got, {
        title: MARKER + expected, search: start.split('#')[0], hash: `#pwd2sig=${encodeURIComponent(expected)}`,
      }, action);
    }
  });
});

test('the timer reads storage first-match, the check script last-match, and only text values', async () => {
  await reopen('none');
  await inRecycleWindow(OWNER, (driver) => driver.executeScript(`
    localStorage.setItem('a_pwd2sig', 'first1'); sessionStorage.setItem('b_PWD2SIG', 'second2');`));
  await waitUntil(async () => (await inRecycleWindow(OWNER, (d) => d.getTitle())) === `${MARKER}first1`, 'the timer');

  // Page scripts set up in the window; the page's own timers are stopped so only the check writes.
  const checkCases = [
    ['storage: the last entry wins', `localStorage.setItem('a_pwd2sig', 'first1'); sessionStorage.setItem('b_PWD2SIG', 'second2');`, 'second2'],
    ['data centre: no minimum length', `window.QZONE = { dataCenter: { get: () => 'abcd' } };`, 'abcd'],
    ['data centre: an object is no signature', `window.QZONE = { dataCenter: { get: () => ({ sig: 'abcdef' }) } }; window.QPHOTO = { dataCenter: { get: () => 12345 } };`, null],
    ['a resource address ends the search', `const img = new Image(); img.src = '/${OWNER}/photo/recycle/thumb?pwd2sig=res%2Fsig'; document.body.append(img);
      window.QZONE = { dataCenter: { get: () => 'centre-sig' } };`, 'res/sig'],
  ];
  for (const [name, setup, expected] of checkCases) {
    await reopen('none');
    await inRecycleWindow(OWNER, (driver) => driver.executeAsyncScript(`
      const done = arguments[0];
      for (let id = 1; id < 1000; id++) { clearInterval(id); clearTimeout(id); }
      document.title = 'page';
      ${setup}
      setTimeout(done, 300);`));
    assert.equal((await pollSignature(2)).signature, expected, name);
    if (name.startsWith('a resource')) {
      assert.equal(await inRecycleWindow(OWNER, (d) => d.getTitle()), 'page', 'the resource route leaves the title');
    }
  }
});

test('opening for another account replaces the window of the first', async () => {
  await reopen('none');
  await inRecycleWindow(OWNER, async () => true);
  await signIn(OTHER);
  assert.equal(await app.invoke('open_recycle_password_window'), null);
  assert.deepEqual(await windows(), ['main', LABEL]);
  await inRecycleWindow(OTHER, async (driver) => {
    assert.equal(await driver.getCurrentUrl(), pageOf(OTHER));
  });
  assert.equal(await app.invoke('check_recycle_password'), null);
  // The same account again only brings the window forward: the page stays where it is.
  await inRecycleWindow(OTHER, (driver) => driver.executeScript('history.replaceState(null, "", "?stay=1")'));
  assert.equal(await app.invoke('open_recycle_password_window'), null);
  await inRecycleWindow(OTHER, async (driver) => {
    assert.equal(await driver.getCurrentUrl(), `${pageOf(OTHER)}?stay=1`);
  });
  assert.equal(await app.invoke('close_recycle_password_window'), null);
});

test('a signature is answered only to its account; signing out or deleting all data drops it', async () => {
  const signature = 'sig-of-owner';
  await signIn(OWNER);
  await reopen('xhr', { signature });
  await enterPassword(OWNER, PASSWORD);
  assert.equal((await pollSignature()).signature, signature);
  // Another account signed in over it: its window is still open and still shows the signature.
  await signIn(OTHER);
  assert.deepEqual(await windows(), ['main', LABEL]);
  assert.equal(await app.invoke('check_recycle_password'), null);
  await signIn(OWNER);
  assert.equal(await app.invoke('check_recycle_password'), signature);

  for (const end of ['logout_qzone', 'delete_all_app_data']) {
    if (end !== 'logout_qzone') {
      await reopen('xhr', { signature });
      await enterPassword(OWNER, PASSWORD);
      assert.equal((await pollSignature()).signature, signature, end);
    }
    assert.equal(await app.invoke(end), null, end);
    assert.deepEqual(await windows(), ['main'], end);
    assert.equal(await app.invoke('check_recycle_password'), null, end);
    await signIn(OTHER);
    assert.equal(await app.invoke('check_recycle_password'), null, end);
    await signIn(OWNER);
    assert.equal(await app.invoke('check_recycle_password'), null, end);
  }
});
