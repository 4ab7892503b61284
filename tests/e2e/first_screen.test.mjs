// The first screens index.html shows before the interface is mounted: painted with only the rules
// the build inlined for them, they must look as they do with the whole stylesheet.
import { after, assert, before, startApp, test } from './harness.mjs';

let app;

before(async () => { app = await startApp(); });
after(async () => { await app?.quit(); });

// Each first screen is put into two frames of the given size, one with the inlined rules, one with
// the whole stylesheet, and every computed property of every element and of its ::before and
// ::after is compared (custom properties aside: the inlined rules keep only those in use).
const COMPARE = `
  const [width, height, done] = arguments;
  const critical = document.querySelector('head style').textContent;
  const whole = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.href).find((h) => /\\/assets\\/index-[^/]+\\.css$/.test(h));
  const held = document.querySelector('body > style').outerHTML;
  // Written into empty frames: the main window lets no other page load, not even in a frame.
  const frame = (head, screen) => new Promise((resolve, reject) => {
    const f = document.createElement('iframe');
    f.style.cssText = 'position:fixed;left:0;top:0;border:0;visibility:hidden;width:' + width + 'px;height:' + height + 'px';
    document.body.appendChild(f);
    const d = f.contentDocument;
    d.open();
    d.write('<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">' + head + '</head><body><div id="app" data-first-screen>' +
      document.getElementById(screen).innerHTML + '</div>' + held + '</body></html>');
    d.close();
    const link = d.querySelector('link');
    if (!link || link.sheet) resolve(f);
    else { link.onload = () => resolve(f); link.onerror = () => reject(new Error('the whole stylesheet did not load')); }
  });
  (async () => {
    const result = { whole, screens: [] };
    for (const screen of ['first-screen-disclaimer', 'first-screen-overview']) {
      const inlined = await frame('<style>' + critical + '</style>', screen);
      const full = await frame('<link rel="stylesheet" href="' + whole + '">', screen);
      // Sizes follow the icon font: both frames measure with it loaded.
      for (const f of [inlined, full]) {
        void f.contentDocument.body.offsetHeight;
        await f.contentDocument.fonts.ready;
      }
      const a = [...inlined.contentDocument.querySelectorAll('#app *')];
      const b = [...full.contentDocument.querySelectorAll('#app *')];
      const differences = [];
      let compared = 0;
      b.forEach((element, i) => {
        for (const pseudo of [null, '::before', '::after']) {
          const want = full.contentWindow.getComputedStyle(element, pseudo);
          const got = inlined.contentWindow.getComputedStyle(a[i], pseudo);
          for (let k = 0; k < want.length; k++) {
            const name = want[k];
            if (name.startsWith('--')) continue;
            compared++;
            if (got.getPropertyValue(name) !== want.getPropertyValue(name) && differences.length < 10) {
              differences.push(element.tagName + '.' + element.className + (pseudo ?? '') + ' ' + name + ': ' +
                got.getPropertyValue(name) + ' instead of ' + want.getPropertyValue(name));
            }
          }
        }
      });
      result.screens.push({ screen, elements: b.length, same: a.length === b.length, compared, differences });
      inlined.remove();
      full.remove();
    }
    return result;
  })().then(done, (error) => done({ error: String(error) }));`;

test('the inlined rules style both first screens as the whole stylesheet does, wide and narrow', async () => {
  for (const [width, height] of [[1180, 760], [760, 560]]) {
    const result = await app.driver.executeAsyncScript(COMPARE, width, height);
    assert.ok(!result.error, result.error);
    assert.ok(result.whole, 'the page has its whole stylesheet once mounted');
    for (const { screen, elements, same, compared, differences } of result.screens) {
      assert.ok(same && elements > 20, `${screen}: ${elements} elements, same markup in both frames: ${same}`);
      assert.ok(compared > elements * 100, `${screen}: only ${compared} properties compared`);
      assert.deepEqual(differences, [], `${screen} at ${width} × ${height}`);
    }
  }
});

// Before the first frame the root's font list is trimmed to the families the system has: WebKit
// would look each missing family up again for every size and weight on the screen. Only missing
// families may go, so no box of the page may move for it.
test('the root font list keeps only installed and generic families, and no box moves for it', async () => {
  const page = await app.driver.executeScript(`
    const html = document.documentElement;
    const trimmed = html.style.fontFamily;
    const boxes = () => [...document.querySelectorAll('#app *')].map((e) => {
      const r = e.getBoundingClientRect();
      return [r.x, r.y, r.width, r.height].join(' ');
    });
    const kept = boxes();
    html.style.fontFamily = '';
    const full = getComputedStyle(html).fontFamily;
    const fullBoxes = boxes();
    html.style.fontFamily = trimmed;
    const moved = kept.filter((box, i) => box !== fullBoxes[i]).length;
    return { installed: window.__ostrevane.fontFamilies, trimmed, full, moved, boxes: kept.length };
  `);
  assert.ok(page.installed.length > 0, 'the shell lists the installed families');
  const key = (name) => name.replace(/^["']|["']$/g, '').replace(/\s+/g, '').toLowerCase();
  const installed = new Set(page.installed.map(key));
  const generic = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);
  const families = page.full.split(',').map((name) => name.trim());
  const expected = families.filter((name) => generic.has(name) || installed.has(key(name)));
  if (expected.length === families.length) {
    assert.equal(page.trimmed, '', 'every family is installed: the list stays as it is');
  } else {
    assert.deepEqual(page.trimmed.split(',').map((name) => name.trim()), expected, `from ${page.full}`);
  }
  assert.ok(page.boxes > 20, `${page.boxes} elements compared`);
  assert.equal(page.moved, 0, 'boxes moved between the trimmed and the whole font list');
});
