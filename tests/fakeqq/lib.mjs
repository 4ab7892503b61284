// Pieces of the fake QQ service that do not touch sockets: the test certificates, the scenario
// state, scripted answers and the router that route plugins register with.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Wildcards cover one label only, so every multi-label host the program talks to is listed too.
export const CERT_HOSTS = [
  'qq.com', '*.qq.com', 'i.qq.com',
  '*.qzone.qq.com', '*.ptlogin2.qq.com', '*.photo.qq.com', '*.store.qq.com',
  'qlogo.cn', '*.qlogo.cn', 'qpic.cn', '*.qpic.cn', '*.gtimg.cn',
  'xui.ptlogin2.qq.com', 'ssl.ptlogin2.qq.com', 'ptlogin2.qzone.qq.com', 'h5.qzone.qq.com',
  'mobile.qzone.qq.com', 'user.qzone.qq.com', 'photo.qzone.qq.com', 'vip.qzone.qq.com',
  'base.qzone.qq.com', 'q.qlogo.cn', 'qlogo4.store.qq.com', 'photovideo.photo.qq.com',
  'photo.store.qq.com', 'qzonestyle.gtimg.cn',
  // Media servers of the download tests, some of them deliberately not QQ's.
  'vwecam.tc.qq.com', 'media.example.net', 'evilqq.com', 'qq.com.example.net',
];

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A fresh CA and one server certificate for every QQ host, written into dir.
export function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3650',
    '-subj', '/CN=Ostrevane Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=qq.com'], dir);
  const ext = [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=' + CERT_HOSTS.map((h) => 'DNS:' + h).join(','),
  ].join('\n') + '\n';
  fs.writeFileSync(path.join(dir, 'server.ext'), ext);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-out', 'server.pem', '-days', '825', '-sha256',
    '-extfile', 'server.ext'], dir);
  return {
    ca: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Objects merge member by member; anything else (arrays included) replaces.
export function deepMerge(target, source) {
  for (const [k, v] of Object.entries(source)) {
    if (isPlainObject(v) && isPlainObject(target[k])) deepMerge(target[k], v);
    else target[k] = isPlainObject(v) ? deepMerge({}, v) : v;
  }
  return target;
}

// Clears in place so plugins holding the object see the reset.
export function clearObject(o) {
  for (const k of Object.keys(o)) delete o[k];
}

export function queryPairs(url) {
  return [...url.searchParams];
}

// Headers come as [[name, value], …] (wire order kept); an object of name → value is taken too,
// since C++ initializer lists of string pairs easily turn into one.
function checkAnswer(a) {
  if (!isPlainObject(a)) throw new Error('every answer must be an object');
  let headers = a.headers ?? [];
  if (isPlainObject(headers)) headers = Object.entries(headers);
  if (!Array.isArray(headers) ||
      !headers.every((h) => Array.isArray(h) && h.length === 2 && typeof h[0] === 'string')) {
    throw new Error('answer "headers" must be [[name, value], …]');
  }
  if (a.status !== undefined && !(Number.isInteger(a.status) && a.status >= 100 && a.status <= 999)) {
    throw new Error('answer "status" must be an integer from 100 to 999');
  }
  return { ...a, headers };
}

export class Scripts {
  constructor() { this.list = []; }

  clear() { this.list = []; }

  add(entry) {
    if (typeof entry?.host !== 'string' || typeof entry?.path !== 'string') {
      throw new Error('script needs "host" and "path" strings');
    }
    if (!Array.isArray(entry.answers) || entry.answers.length === 0) {
      throw new Error('script needs a non-empty "answers" array');
    }
    if (entry.match !== undefined && !isPlainObject(entry.match)) {
      throw new Error('"match" must be an object of query pairs');
    }
    this.list.push({
      host: entry.host.toLowerCase(), path: entry.path,
      match: Object.entries(entry.match ?? {}).map(([k, v]) => [k, String(v)]),
      answers: entry.answers.map(checkAnswer), repeat: entry.repeat === true, next: 0,
    });
  }

  // The next scripted answer for this request, or null. Scripts with more match pairs go first
  // (a specific answer beats a catch-all), then in the order they were added; a script whose
  // answers are used up (and that does not repeat) steps aside.
  take(host, pathname, query) {
    const candidates = this.list
      .filter((s) => s.host === host && s.path === pathname &&
        s.match.every(([k, v]) => query.some(([qk, qv]) => qk === k && qv === v)))
      .sort((a, b) => b.match.length - a.match.length);
    for (const s of candidates) {
      if (s.next < s.answers.length) return s.answers[s.next++];
      if (s.repeat) return s.answers[s.answers.length - 1];
    }
    return null;
  }
}

export class Router {
  constructor() { this.routes = []; }

  // check(request, ctx) → null, or a text saying what is wrong with the request. It runs before
  // any scripted answer, so a scripted failure never hides a wrong request; the handler then only
  // answers requests that passed it.
  add(host, pathOrRegExp, handler, check = null) {
    this.routes.push({ host: host.toLowerCase(), path: pathOrRegExp, handler, check });
  }

  route(host, pathname) {
    for (const r of this.routes) {
      if (r.host !== host) continue;
      if (r.path instanceof RegExp ? r.path.test(pathname) : r.path === pathname) return r;
    }
    return null;
  }

  find(host, pathname) {
    return this.route(host, pathname)?.handler ?? null;
  }
}

// Every tests/fakeqq/routes/*.mjs, in name order.
export async function loadRoutes(dir, router) {
  if (!fs.existsSync(dir)) return;
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.mjs')).sort();
  for (const f of files) {
    const mod = await import(new URL('file://' + path.join(dir, f)).href);
    if (typeof mod.default !== 'function') throw new Error(`${f}: no default register function`);
    mod.default(router);
  }
}
