// Runs the end-to-end suite: every tests/e2e/*.test.mjs, in name order, against the real binary.
//
//   node tests/e2e/run.mjs [--binary PATH] [--grep TEXT] [FILE.test.mjs ...]
//
// Needs a display (CTest runs it under xvfb-run) and WebKitWebDriver. Closes with one line
// "N passed, M failed" and exits non-zero when anything failed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { registry, settings, stopFakeQq } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const argv = process.argv.slice(2);
let grep = null;
const only = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--binary') settings.binary = path.resolve(argv[++i]);
  else if (argv[i] === '--grep') grep = argv[++i];
  else only.push(path.basename(argv[i]));
}
if (!fs.existsSync(settings.binary)) {
  console.error(`e2e: no binary at ${settings.binary} (pass --binary)`);
  process.exit(2);
}

const files = fs.readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .filter((name) => only.length === 0 || only.includes(name))
  .sort();

const withTimeout = (promise, ms, what) => {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
};

let passed = 0;
let failed = 0;
const failures = [];

for (const file of files) {
  registry.current = file;
  await import(pathToFileURL(path.join(here, file)).href);
  const entry = registry.files.get(file);
  if (!entry) continue;
  const tests = entry.tests.filter((t) => !grep || t.name.includes(grep));
  if (tests.length === 0) continue;
  console.log(`# ${file}`);
  let setupError = null;
  for (const hook of entry.before) {
    try {
      await withTimeout(hook(), 120000, `${file} before`);
    } catch (error) {
      setupError = error;
      break;
    }
  }
  for (const t of tests) {
    const started = Date.now();
    try {
      if (setupError) throw setupError;
      await withTimeout(t.fn(), 120000, t.name);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed++;
      failures.push(`${file}: ${t.name}`);
      console.log(`FAIL ${t.name} (${Date.now() - started} ms)`);
      console.log(String(error && error.stack || error).split('\n').map((l) => `     ${l}`).join('\n'));
    }
  }
  for (const hook of entry.after) {
    try {
      await withTimeout(hook(), 60000, `${file} after`);
    } catch (error) {
      console.log(`warn ${file} after: ${error && error.message}`);
    }
  }
}

stopFakeQq();
if (failures.length) console.log(`\nFailed:\n${failures.map((f) => `  ${f}`).join('\n')}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
