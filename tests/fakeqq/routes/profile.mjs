// What the interface asks of QQ for people's names and faces: the two profile services behind the
// QQ Zone H5 site's proxy path, the avatar service (q.qlogo.cn) that the profile points at, and the
// avatar store (qlogo4.store.qq.com) whose 50-pixel pictures the overview and the contacts show.
//
// ctx.state.profile (all optional):
//   nickname: "小明"          the nickname in the profile answer
//   avatar: "https://…"      the answer's avatar address (left out by default, so the interface
//                            falls back to the avatar service's /g address)
//   vip: {status, body}      a fixed answer of the VIP-information service (e.g. code -3000),
//                            after the checks; the user-information service then answers
//   gTk: "123"               the g_tk both profile requests must carry
// ctx.state.avatars (all optional):
//   missing: ["10002"]       numbers whose store avatar answers 404
//
// Every avatar is a small PNG whose colour comes from the QQ number, so two people's pictures
// differ. Each route's check answers 400 with what was wrong when a request is not what the page sends.
import zlib from 'node:zlib';

const ACCEPT_PROFILE = 'application/json, text/javascript, */*; q=0.01';
const ACCEPT_PICTURE = 'image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8';
const USER_SITE = 'https://user.qzone.qq.com';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** A size × size PNG of one RGB colour. */
export function solidPng(size, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The colour of a person's avatar: fixed per QQ number. */
export function avatarColour(uin) {
  let h = 7;
  for (const ch of String(uin)) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return [h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff];
}

function header(req, name) {
  const lower = name.toLowerCase();
  const all = req.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
  return all.length ? all.join(', ') : undefined;
}

function cookiesOf(req) {
  const jar = new Map();
  for (const piece of (header(req, 'cookie') ?? '').split('; ')) {
    const eq = piece.indexOf('=');
    if (eq > 0) jar.set(piece.slice(0, eq), piece.slice(eq + 1));
  }
  return jar;
}

function checkPairs(query, expected) {
  if (query.length !== expected.length) {
    return `expected ${expected.length} query pairs, got ${query.length}: ${JSON.stringify(query)}`;
  }
  for (let i = 0; i < expected.length; i++) {
    const [k, v] = query[i];
    const [ek, ev] = expected[i];
    if (k !== ek) return `query pair ${i + 1}: key ${JSON.stringify(k)}, expected ${JSON.stringify(ek)}`;
    if (!(ev instanceof RegExp ? ev.test(v) : v === ev)) {
      return `query pair ${i + 1} (${k}): value ${JSON.stringify(v)}, expected ${ev}`;
    }
  }
  return null;
}

function sendPng(res, uin) {
  const body = solidPng(4, avatarColour(uin));
  res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': String(body.length) });
  res.end(body);
}

// What both profile services require: the signed-in number, the session's cookies and the
// browser-like headers the page sets through the shell.
function checkProfileRequest(req, profile, pairs) {
  if (req.method !== 'GET') return `method ${req.method}`;
  const uin = req.query.find(([k]) => k === 'uin')?.[1] ?? '';
  if (!/^\d+$/.test(uin)) return `uin ${JSON.stringify(uin)}`;
  const gTk = profile.gTk !== undefined ? String(profile.gTk) : /^-?\d+$/;
  const wrong = checkPairs(req.query, pairs(uin, gTk));
  if (wrong) return wrong;
  if (header(req, 'accept') !== ACCEPT_PROFILE) return `Accept ${JSON.stringify(header(req, 'accept'))}`;
  if (header(req, 'referer') !== `${USER_SITE}/${uin}`) return `Referer ${JSON.stringify(header(req, 'referer'))}`;
  const ua = header(req, 'user-agent') ?? '';
  if (!ua.startsWith('Mozilla/5.0 (')) return `User-Agent ${JSON.stringify(ua)}`;
  if (!cookiesOf(req).get('p_skey')) return `Cookie ${JSON.stringify(header(req, 'cookie'))}`;
  return null;
}

function profileAnswer(res, profile) {
  const data = { nickname: profile.nickname ?? '小明' };
  if (profile.avatar !== undefined) data.avatar = profile.avatar;
  // The service wraps its JSON in a callback call.
  res.writeHead(200, { 'Content-Type': 'application/javascript; charset=utf-8' });
  res.end(`_Callback(${JSON.stringify({ code: 0, message: '', data })});`);
}

export default function register(router) {
  router.add('h5.qzone.qq.com', '/proxy/domain/vip.qzone.qq.com/fcg-bin/fcg_get_vipinfo_mobile', (req, res, ctx) => {
    const profile = ctx.state.profile ?? {};
    if (profile.vip) {
      res.writeHead(profile.vip.status ?? 200, { 'Content-Type': 'application/json; charset=utf-8' });
      const body = profile.vip.body ?? '';
      return res.end(typeof body === 'string' ? body : JSON.stringify(body));
    }
    profileAnswer(res, profile);
  }, (req, ctx) => checkProfileRequest(req, ctx.state.profile ?? {},
    (uin, gTk) => [['get_all', '1'], ['uin', uin], ['g_tk', gTk]]));

  router.add('h5.qzone.qq.com', '/proxy/domain/base.qzone.qq.com/cgi-bin/user/cgi_userinfo_get_all', (req, res, ctx) => {
    profileAnswer(res, ctx.state.profile ?? {});
  }, (req, ctx) => checkProfileRequest(req, ctx.state.profile ?? {}, (uin, gTk) => [
    ['uin', uin], ['vuin', uin], ['fupdate', '1'], ['rd', /^0(\.\d+)?$|^1$/], ['g_tk', gTk],
  ]));

  // The default avatar address of the signed-in user; QQ's avatar service is the one place
  // besides QQ Zone that the session's cookies may go.
  router.add('q.qlogo.cn', '/g', (req, res) => sendPng(res, req.query[1][1]), (req) => {
    const wrong = checkPairs(req.query, [['b', 'qq'], ['nk', /^\d+$/], ['s', '100']]);
    if (wrong) return wrong;
    if (!cookiesOf(req).get('p_skey')) return 'the avatar service needs the session cookies';
    const ua = header(req, 'user-agent') ?? '';
    return ua.startsWith('Mozilla/5.0 (') ? null : `User-Agent ${JSON.stringify(ua)}`;
  });

  // The avatar store: the web view's own picture loads (no query, or a cache-breaking query and no
  // referrer) and the page's fetches through the shell (a cache-breaking query, QQ Zone's Referer
  // and a picture Accept).
  router.add('qlogo4.store.qq.com', /^\/qzone\/[^/]+\/[^/]+\/50$/, (req, res, ctx) => {
    const first = req.path.split('/')[2];
    if ((ctx.state.avatars?.missing ?? []).includes(first)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('no such avatar');
    }
    sendPng(res, first);
  }, (req) => {
    const [, , first, second] = req.path.split('/');
    if (first !== second || !/^\d+$/.test(first)) return `avatar path ${req.path}`;
    if (req.query.length > 0) {
      if (req.query.length !== 1 || !/^\d{13}$/.test(req.url.search.slice(1))) {
        return `avatar query ${req.url.search}`;
      }
      // The archive view's own picture loads carry the query too, but ask with no referrer.
      if (header(req, 'referer') !== undefined) {
        if (header(req, 'referer') !== `${USER_SITE}/`) return `Referer ${JSON.stringify(header(req, 'referer'))}`;
        if (header(req, 'accept') !== ACCEPT_PICTURE) return `Accept ${JSON.stringify(header(req, 'accept'))}`;
        if (header(req, 'cookie') !== undefined) return 'cookies sent to the avatar store';
      }
    }
    return null;
  });
}
