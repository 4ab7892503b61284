// The independent-password window opened, polled and closed in every order a quick user or an
// impatient page can produce: calls fired together, a close landing while the window's cookies are
// still being set or read. The process must survive every interleaving, answer every call, and
// leave at most one window that still opens and closes normally.
import {
  after, assert, before, fakeQq, sleep, startApp, test, waitUntil,
} from './harness.mjs';

const OWNER = '10001';
const LABEL = 'qzone-recycle-auth';

let app;
let fake;

// In the page: fires each round's calls at once (a number in the list is a pause in ms before the
// next call) and waits for all of them before the next round. Answers every call's outcome.
const ROUNDS = `
  const [rounds, done] = arguments;
  const bridge = window.__ostrevane;
  const outcomes = [];
  (async () => {
    for (const round of rounds) {
      const calls = [];
      for (const step of round) {
        if (typeof step === 'number') { await new Promise((r) => setTimeout(r, step)); continue; }
        calls.push(bridge.invoke(step, {}).then(
          (value) => ({ name: step, ok: true, value: value === undefined ? null : value }),
          (error) => ({ name: step, ok: false, message: String(error && error.message || error) })));
      }
      outcomes.push(await Promise.all(calls));
    }
  })().then(() => done(outcomes), (error) => done(String(error)));`;

async function fire(rounds) {
  const outcomes = await app.driver.executeAsyncScript(ROUNDS, rounds);
  assert.ok(Array.isArray(outcomes), `the page's calls failed: ${outcomes}`);
  assert.equal(outcomes.length, rounds.length);
  return outcomes.flat();
}

// Every call answered, and only as the commands may: opens and closes succeed, checks answer null
// (nobody entered the password).
function assertSound(outcomes, what) {
  for (const outcome of outcomes) {
    assert.ok(outcome.ok, `${what}: ${outcome.name} failed: ${outcome.message}`);
    assert.equal(outcome.value, null, `${what}: ${outcome.name}`);
  }
}

// After any storm the shell still answers, holds at most the one window, and a plain
// open/check/close round works.
async function assertAlive(what) {
  const windows = await app.service('window.list');
  assert.ok(windows.length <= 2 && windows[0] === 'main', `${what}: ${windows}`);
  assert.equal(await app.invoke('close_recycle_password_window'), null, what);
  assert.deepEqual(await app.service('window.list'), ['main'], what);
  assert.equal(await app.invoke('open_recycle_password_window'), null, what);
  assert.deepEqual(await app.service('window.list'), ['main', LABEL], what);
  assert.equal(await app.invoke('check_recycle_password'), null, what);
  assert.equal(await app.invoke('close_recycle_password_window'), null, what);
  assert.deepEqual(await app.service('window.list'), ['main'], what);
}

// Fires an open in the page and answers without waiting for it.
async function openInBackground() {
  await app.driver.executeScript(`
    window.__opened = null;
    window.__ostrevane.invoke('open_recycle_password_window', {}).then(
      (value) => { window.__opened = { ok: true, value: value === undefined ? null : value }; },
      (error) => { window.__opened = { ok: false, message: String(error && error.message || error) }; });`);
}

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({ login: { pollStates: ['0'], uin: `o00${OWNER}` }, recycle: { source: 'none' } });
  app = await startApp();
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
});

after(async () => { await app?.quit(); });

test('open, close and check fired together, in pairs and in threes', async () => {
  const cases = [
    ['open and close', ['open_recycle_password_window', 'close_recycle_password_window']],
    ['two opens', ['open_recycle_password_window', 'open_recycle_password_window']],
    ['open, close and check', ['open_recycle_password_window', 'close_recycle_password_window', 'check_recycle_password']],
    ['check, then close 80 ms later', ['open_recycle_password_window', 300, 'check_recycle_password', 80, 'close_recycle_password_window']],
    ['close while opening, then open again', ['open_recycle_password_window', 20, 'close_recycle_password_window', 20, 'open_recycle_password_window']],
  ];
  for (const [name, round] of cases) {
    assertSound(await fire(Array.from({ length: 5 }, () => round)), name);
    await assertAlive(name);
  }
});

test('a close landing while polls are reading the window\'s cookies', async () => {
  // Each poll reads the window's cookie store 80 ms after it starts: polls started every 3 ms keep
  // a read in flight around the close.
  const polls = Array.from({ length: 40 }, () => ['check_recycle_password', 3]).flat();
  const round = ['open_recycle_password_window', 400, ...polls.slice(0, 40), 'close_recycle_password_window', ...polls.slice(40)];
  assertSound(await fire(Array.from({ length: 10 }, () => round)), 'polls');
  await assertAlive('polls');
});

test('the window closed by its own close button while it still receives its cookies', async () => {
  const { driver } = app;
  const home = await driver.getWindowHandle();
  for (let round = 0; round < 3; round++) {
    await openInBackground();
    // The first cookie call of a new window's store takes a while: close the window as soon as
    // it shows, as a user would with its close button.
    let handle;
    for (const deadline = Date.now() + 10000; !handle && Date.now() < deadline;) {
      handle = (await driver.getAllWindowHandles()).find((h) => h !== home);
    }
    assert.ok(handle, 'the password window never showed');
    await driver.switchTo().window(handle);
    await driver.close();
    await driver.switchTo().window(home);
    const opened = await waitUntil(async () => driver.executeScript('return window.__opened'), 'the open\'s answer');
    assert.deepEqual(opened, { ok: true, value: null }, `round ${round}`);
    assert.deepEqual(await app.service('window.list'), ['main'], `round ${round}`);
  }
  await assertAlive('closed by its button');
});

test('30 rounds of open, check, close, check, open, check', async () => {
  const six = ['open_recycle_password_window', 'check_recycle_password', 'close_recycle_password_window',
    'check_recycle_password', 'open_recycle_password_window', 'check_recycle_password'];
  // Fired together, then spread over the time a window takes to receive its cookies.
  const together = Array.from({ length: 30 }, () => six);
  const spread = Array.from({ length: 30 }, (_, i) => six.flatMap((call) => [call, (i * 7) % 40]));
  assertSound(await fire(together), 'together');
  await assertAlive('together');
  assertSound(await fire(spread), 'spread');
  await sleep(200);
  await assertAlive('spread');
});
