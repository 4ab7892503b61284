// The application under load, driven as a page can drive it: bursts of concurrent reads through
// the bridge, a cancelled archiving run answering in the middle of them and after a long quiet
// spell, a reload with calls still out, and hostile arguments. The process must stay up, keep its
// threads bounded, answer every call once and keep the immediate commands immediate.
import fs from 'node:fs';
import {
  APP_URL, after, assert, before, fakeQq, settings, sleep, startApp, test, waitUntil,
} from './harness.mjs';

const OWNER = '12345';
const ME = { uin: OWNER, nickname: '小明' };
const T0 = 1710000000;

// 120 posts over three pages of the feed.
const FEED = Array.from({ length: 120 }, (_, n) => ({
  comm: { feedskey: `s${n}`, subid: 217, time: T0 + n * 600 },
  userinfo: { user: { uin: String(20000 + (n % 7)), nickname: `访客${n % 7}` } },
  original: {
    cell_id: { cellid: `cell${n}` },
    cell_comm: { time: T0 + n * 600 },
    cell_summary: { summary: `第 ${n} 条动态` },
    cell_userinfo: { user: ME },
  },
}));

let app;
let fake;

// The application's process: the child of the WebDriver process running the binary.
function appPid() {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === app.webdriver.pid && fs.readlinkSync(`/proc/${entry}/exe`) === settings.binary) {
        return Number(entry);
      }
    } catch {
      // A process that ended while we looked.
    }
  }
  throw new Error('the application process was not found');
}

function threadsOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
}

// Samples the thread count of the process every few milliseconds while `work` runs.
async function withThreadPeak(pid, work) {
  let peak = threadsOf(pid);
  const timer = setInterval(() => {
    try { peak = Math.max(peak, threadsOf(pid)); } catch { /* process gone: the work fails */ }
  }, 2);
  try {
    const result = await work();
    return { result, peak };
  } finally {
    clearInterval(timer);
  }
}

// In the page: `count` reads fired at once, four kinds in turn, while get_archive_progress is
// timed again and again until every read has settled. Answers per kind must all be equal.
const BURST = `
  const [count, done] = arguments;
  const bridge = window.__ostrevane;
  const kinds = [
    ['list_archived_feeds', { limit: 50, offset: 0, category: 'self' }],
    ['count_archived_feeds', { category: 'self' }],
    ['get_archive_overview', {}],
    ['get_login_status', {}],
  ];
  const started = performance.now();
  let open = count;
  const calls = [];
  for (let i = 0; i < count; i++) {
    const [name, args] = kinds[i % kinds.length];
    calls.push(bridge.invoke(name, args).then(
      (value) => ({ kind: name, ok: true, text: JSON.stringify(value) }),
      (error) => ({ kind: name, ok: false, text: String(error && error.message) }),
    ).finally(() => { open -= 1; }));
  }
  const progress = [];
  (async () => {
    while (open > 0) {
      const t = performance.now();
      await bridge.invoke('get_archive_progress');
      progress.push(performance.now() - t);
    }
  })();
  Promise.all(calls).then((answers) => {
    const texts = {};
    const failures = [];
    for (const a of answers) {
      if (!a.ok) failures.push(a.kind + ': ' + a.text);
      (texts[a.kind] ??= new Set()).add(a.text);
    }
    done({
      settled: answers.length,
      failures: failures.slice(0, 5),
      distinct: Object.fromEntries(Object.entries(texts).map(([k, v]) => [k, v.size])),
      progress,
      elapsedMs: performance.now() - started,
    });
  });`;

async function burst(count) {
  const report = await app.driver.executeAsyncScript(BURST, count);
  assert.equal(report.settled, count);
  assert.deepEqual(report.failures, []);
  assert.deepEqual(Object.values(report.distinct), [1, 1, 1, 1], JSON.stringify(report.distinct));
  return report;
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? 0;
};

// Fires a call and keeps its outcome on the page, to be read later.
async function fireAndKeep(slot, name, args) {
  await app.driver.executeScript(`
    const [slot, name, args] = arguments;
    window.__kept ??= {};
    window.__kept[slot] = null;
    window.__ostrevane.invoke(name, args).then(
      (value) => { window.__kept[slot] = { ok: true, value, at: Date.now() }; },
      (error) => { window.__kept[slot] = { ok: false, message: String(error.message), at: Date.now() }; });`,
  slot, name, args);
}
const kept = (slot) => app.driver.executeScript('return (window.__kept || {})[arguments[0]] ?? null', slot);

before(async () => {
  fake = await fakeQq();
  await fake.reset();
  await fake.state({
    login: { pollStates: ['0'], uin: `o00${OWNER}` },
    profile: { nickname: '小明' },
    feed: { items: FEED, pageSize: 40 },
  });
  app = await startApp();
  await app.invoke('start_qr_login');
  assert.equal((await app.invoke('poll_qr_login')).status, 'success');
  const done = await app.invoke('start_feed_archive', { intervalMs: 2000 });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.equal(await app.invoke('count_archived_feeds', { category: 'self' }), 120);
});

after(async () => { await app?.quit(); });

// In the page: each hostile call, then an ordinary one that must still be answered.
const HOSTILE = `
  const done = arguments[0];
  const bridge = window.__ostrevane;
  const deep = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
  const big = '7'.repeat(10 * 1024 * 1024);
  const cases = [
    ['get_archived_feed', { id: big }],
    ['list_archived_feeds', { limit: deep(1000), offset: 0, category: 'self' }],
    ['list_archived_feeds', { limit: 1, offset: 0, category: 'a\\ud800b' }],
    ['list_archived_feeds', { limit: 1, offset: 0, category: 'self', extra: '\\udc00' }],
    ['delete_archived_feeds', { ids: Array.from({ length: 100000 }, (_, i) => (i === 99999 ? 'x' : i)) }],
    ['list_archived_feeds', { limit: 2 ** 53, offset: 0, category: 'self' }],
    ['start_feed_archive', { intervalMs: -1 }],
    ['x'.repeat(300), {}],
  ];
  (async () => {
    const out = [];
    for (const [name, args] of cases) {
      const answer = await bridge.invoke(name, args).then(
        (value) => ({ ok: true, text: JSON.stringify(value).slice(0, 300) }),
        (error) => ({ ok: false, text: String(error.message) }));
      const next = await bridge.invoke('count_archived_feeds', { category: 'self' }).catch((e) => String(e.message));
      out.push({ ...answer, next });
    }
    return out;
  })().then(done, (error) => done(String(error)));`;

test('hostile arguments are answered briefly, each with the next call answered after it', async () => {
  const answers = await app.driver.executeAsyncScript(HOSTILE);
  const seven = '"' + '7'.repeat(200) + '"…';
  assert.deepEqual(answers.map((a) => a.next), Array(answers.length).fill(120));
  assert.deepEqual(answers.map((a) => [a.ok, a.text]), [
    [false, `invalid args \`id\` for command \`get_archived_feed\`: invalid type: string ${seven}, expected i64`],
    [false, 'invalid args `limit` for command `list_archived_feeds`: recursion limit exceeded'],
    [false, 'invalid args `category` for command `list_archived_feeds`: lone surrogate in hex escape'],
    [false, 'malformed bridge message'],
    [false, 'invalid args `ids` for command `delete_archived_feeds`: invalid type: string "x", expected i64'],
    [false, 'invalid args `limit` for command `list_archived_feeds`: invalid value: integer `9007199254740992`, expected u32'],
    [false, 'invalid args `intervalMs` for command `start_feed_archive`: invalid value: integer `-1`, expected u64'],
    [false, `Command ${'x'.repeat(200)}… not found`],
  ]);
});

test('a thousand concurrent reads run on a bounded number of threads and progress answers at once', async () => {
  const pid = appPid();
  const idle = threadsOf(pid);
  const { result, peak } = await withThreadPeak(pid, () => burst(1000));
  // The first probe leaves with the thousand reads and waits for the shell to take them all in;
  // every later one runs while their answers stream back.
  const [first, ...during] = result.progress;
  const p50 = percentile(during, 0.5);
  const p95 = percentile(during, 0.95);
  console.log(`     1000 reads: ${result.elapsedMs.toFixed(0)} ms, threads ${idle} idle / ${peak} peak, ` +
    `get_archive_progress first ${first.toFixed(1)} ms, then ${during.length}× p50 ${p50.toFixed(1)} ms ` +
    `p95 ${p95.toFixed(1)} ms max ${Math.max(...during).toFixed(1)} ms`);
  assert.ok(peak < 64, `threads peaked at ${peak}`);
  assert.ok(during.length >= 10, `only ${during.length} progress answers while the reads ran`);
  // The median holds on a busy machine too; the tail is reported, not asserted.
  assert.ok(p50 < 50, `get_archive_progress p50 ${p50.toFixed(1)} ms`);
  assert.ok(first < 1000, `the first get_archive_progress took ${first.toFixed(1)} ms`);
});

test('bursts survive a cancelled run answering late and a reload with calls outstanding', async () => {
  const pid = appPid();
  // The run saves its first page and then waits its interval; no bridge call is made meanwhile,
  // so the page's call stays open across a quiet spell before it is answered.
  await fireAndKeep('run', 'start_feed_archive', { intervalMs: 15000 });
  await waitUntil(async () => (await app.invoke('get_archive_progress')).pages >= 1, 'the first page');
  await sleep(11000);
  assert.deepEqual(await app.invoke('cancel_feed_archive'), null);
  let rounds = 0;
  while ((await kept('run')) === null) {
    assert.ok(++rounds <= 5 * 20, 'the cancelled run never answered');
    for (let i = 0; i < 5; i++) await burst(500);
  }
  const run = await kept('run');
  assert.equal(run.ok, true, JSON.stringify(run));
  assert.equal(run.value.status, 'cancelled', JSON.stringify(run.value));
  for (let i = 0; i < 5; i++) await burst(500);

  // A reload with reads and a long run still out: their answers find no page to settle.
  await fireAndKeep('late', 'start_feed_archive', { intervalMs: 2000 });
  await app.driver.executeScript(`
    for (let i = 0; i < 500; i++) window.__ostrevane.invoke('list_archived_feeds', { limit: 50, offset: 0, category: 'self' });`);
  await app.driver.get(APP_URL);
  await app.waitForBridge();
  await burst(500);
  await waitUntil(async () => (await app.invoke('get_archive_progress')).status !== 'running', 'the late run to end', 30000);
  await burst(500);
  assert.equal(appPid(), pid, 'the application restarted');
});
