// The fake QQ service: one loopback port that is at once a forward proxy for QQ's hosts (CONNECT
// with TLS ended here under a test CA, absolute-form requests for plain http) and, for origin-form
// paths under /__control/, the interface through which tests script it and read what it received.
//
//   node server.mjs [--port N] [--dir DIR]
//
// Prints one JSON line {"port","ca","proxy"} when ready; exits when stdin closes or on SIGTERM.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Router, Scripts, clearObject, deepMerge, loadRoutes, makeCertificates,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') out.port = Number(argv[++i]);
    else if (argv[i] === '--dir') out.dir = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const ownDir = !args.dir;
const dir = args.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'fakeqq-'));
const certs = makeCertificates(dir);

const state = {};
const scripts = new Scripts();
const requests = [];
const router = new Router();
const resetHooks = [];
router.onReset = (fn) => resetHooks.push(fn);

function log(...parts) {
  process.stderr.write('fakeqq: ' + parts.map(String).join(' ') + '\n');
}

await loadRoutes(path.join(here, 'routes'), router);

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function headerPairs(raw) {
  const pairs = [];
  for (let i = 0; i + 1 < raw.length; i += 2) pairs.push([raw[i], raw[i + 1]]);
  return pairs;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sendText(res, status, text) {
  const body = Buffer.from(text, 'utf8');
  res.writeHead(status, ['Content-Type', 'text/plain; charset=utf-8',
    'Content-Length', String(body.length)]);
  res.end(body);
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, ['Content-Type', 'application/json',
    'Content-Length', String(body.length)]);
  res.end(body);
}

async function sendScripted(req, res, answer) {
  if (answer.delayMs > 0) await sleep(answer.delayMs);
  if (req.socket.destroyed) return;
  if (answer.refuse) {
    req.socket.destroy();
    return;
  }
  const body = answer.bodyBase64 !== undefined
    ? Buffer.from(answer.bodyBase64, 'base64')
    : Buffer.from(answer.body ?? '', 'utf8');
  const flat = [];
  let hasLength = false;
  for (const [name, value] of answer.headers ?? []) {
    flat.push(name, String(value));
    if (name.toLowerCase() === 'content-length') hasLength = true;
  }
  // A cut answer promises more than it sends, then closes: the client sees a short body.
  if (!hasLength) flat.push('Content-Length', String(body.length + (answer.cut ? 1000 : 0)));
  res.writeHead(answer.status ?? 200, flat);
  // A stalled answer sends its head at once and its body only after the stall, if the client
  // is still there: a client that needs the head alone does not wait for it.
  if (answer.stallMs > 0) {
    res.flushHeaders();
    await sleep(answer.stallMs);
    if (req.socket.destroyed) return;
  }
  if (answer.cut) {
    const socket = res.socket;
    res.write(body, () => {
      socket?.end();
      setTimeout(() => socket?.destroy(), 1000).unref();
    });
    return;
  }
  res.end(body);
}

// A route or answer that throws must not take the whole service down with it.
async function guarded(res, work) {
  try {
    await work();
  } catch (e) {
    log('failed:', e?.stack ?? e);
    if (!res.headersSent) sendText(res, 500, `fakeqq: ${e?.message ?? e}`);
    else res.destroy();
  }
}

async function handleQq(req, res, scheme) {
  const body = await readBody(req);
  const absolute = /^https?:\/\//i.test(req.url);
  const hostHeader = req.headers.host ?? req.socket.servername ?? '';
  const urlText = absolute ? req.url : `${scheme}://${hostHeader}${req.url}`;
  const headers = headerPairs(req.rawHeaders);
  requests.push({
    method: req.method, url: urlText, headers,
    body: body.toString('utf8'), bodyBase64: body.toString('base64'),
  });
  let url;
  try {
    url = new URL(urlText);
  } catch {
    sendText(res, 400, `fakeqq: bad request target ${urlText}`);
    return;
  }
  const host = url.hostname.toLowerCase();
  const query = [...url.searchParams];
  const route = router.route(host, url.pathname);
  const request = { method: req.method, url, host, path: url.pathname, query, headers, body, raw: req };
  const ctx = { state, log, requests };
  const wrong = route?.check ? route.check(request, ctx) : null;
  if (wrong) {
    requests[requests.length - 1].rejected = wrong;
    log('rejected', urlText, '-', wrong);
    sendText(res, 400, `fakeqq: ${wrong}`);
    return;
  }
  const answer = scripts.take(host, url.pathname, query);
  if (answer) {
    await sendScripted(req, res, answer);
    return;
  }
  if (!route) {
    sendText(res, 404, 'fakeqq: no route');
    return;
  }
  await route.handler(request, res, ctx);
}

async function handleControl(req, res) {
  const body = await readBody(req);
  const pathname = req.url.split('?')[0];
  try {
    const json = () => JSON.parse(body.toString('utf8') || 'null');
    switch (`${req.method} ${pathname}`) {
      case 'POST /__control/reset':
        scripts.clear();
        clearObject(state);
        requests.length = 0;
        for (const fn of resetHooks) fn();
        return sendJson(res, 200, { ok: true });
      case 'POST /__control/state': {
        const value = json();
        if (value === null || typeof value !== 'object' || Array.isArray(value)) {
          throw new Error('state must be a JSON object');
        }
        deepMerge(state, value);
        return sendJson(res, 200, state);
      }
      case 'GET /__control/state':
        return sendJson(res, 200, state);
      case 'POST /__control/script': {
        const value = json();
        for (const entry of Array.isArray(value) ? value : [value]) scripts.add(entry);
        return sendJson(res, 200, { ok: true });
      }
      case 'GET /__control/requests':
        return sendJson(res, 200, requests);
      default:
        return sendText(res, 404, `fakeqq: no control ${req.method} ${pathname}`);
    }
  } catch (e) {
    return sendText(res, 400, `fakeqq: ${e.message}`);
  }
}

const ignore = () => {};
const tlsServer = https.createServer({ key: certs.key, cert: certs.cert },
  (req, res) => guarded(res, () => handleQq(req, res, 'https')));
tlsServer.on('tlsClientError', ignore);
const tunnelledHttp = http.createServer((req, res) => guarded(res, () => handleQq(req, res, 'http')));

const server = http.createServer((req, res) => {
  if (req.url.startsWith('/__control/')) guarded(res, () => handleControl(req, res));
  else guarded(res, () => handleQq(req, res, 'http'));
});
server.on('connect', (req, socket, head) => {
  socket.on('error', ignore);
  const port = req.url.slice(req.url.lastIndexOf(':') + 1);
  socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
  if (head.length) socket.unshift(head);
  (port === '80' ? tunnelledHttp : tlsServer).emit('connection', socket);
});
server.on('clientError', (err, socket) => socket.destroy());

process.on('exit', () => {
  if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
});
const shutdown = () => process.exit(0);
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
process.stdin.on('end', shutdown);
process.stdin.on('close', shutdown);
process.stdin.resume();

server.listen(args.port ?? 0, '127.0.0.1', () => {
  const port = server.address().port;
  process.stdout.write(JSON.stringify({
    port, ca: certs.ca, proxy: `http://127.0.0.1:${port}`,
  }) + '\n');
});
