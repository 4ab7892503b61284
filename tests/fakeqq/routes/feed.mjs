// QQ Zone's mobile feed endpoint: GET https://mobile.qzone.qq.com/get_feeds. It checks the query
// pairs and the browser-like headers, decodes the three-level cursor (att → back_server_info →
// offset, basetime) and answers the page at that offset from a scripted feed.
//
// ctx.state.feed (all optional):
//   items: [ … ]          the whole feed, oldest position first (default: empty)
//   pageSize: 10          items per page
//   basetime: 1700000000  the time base written into every cursor
//   gTk: "123"            the g_tk the request must carry
//   userAgent: "…"        the User-Agent the request must carry
//   cookie: "…"           the exact Cookie header the request must carry
//   byOffset: {"20": {status?, body?}}  a fixed answer for the page at that offset (after the
//                         checks), e.g. {"body": {"code": -3000, "message": "…"}}
// Other failures (503 ×6, cut bodies, refused connections…) are scripted through the control
// interface, which answers in place of this route once the request has passed its checks.

const ACCEPT_LANGUAGE = 'zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5';
const ORIGIN = 'https://h5.qzone.qq.com';

function header(req, name) {
  const lower = name.toLowerCase();
  const all = req.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
  return all.length ? all.join(', ') : undefined;
}

function firstValue(pairs, name) {
  const found = pairs.find(([k]) => k === name);
  return found ? found[1] : undefined;
}

function formPairs(text) {
  return [...new URLSearchParams(text)];
}

function formText(pairs) {
  return new URLSearchParams(pairs).toString();
}

export function feedCursor(offset, basetime, loadcount) {
  const info = formText([['offset', String(offset)], ['basetime', String(basetime)]]);
  return formText([['att', formText([['back_server_info', info], ['loadcount', String(loadcount)]])]]);
}

// { offset, basetime, loadcount } or a text saying what is wrong.
export function decodeCursor(cursor) {
  const att = firstValue(formPairs(cursor), 'att');
  if (att === undefined) return 'cursor without att';
  const attPairs = formPairs(att);
  const info = firstValue(attPairs, 'back_server_info');
  if (info === undefined) return 'cursor without back_server_info';
  const infoPairs = formPairs(info);
  const offset = firstValue(infoPairs, 'offset');
  const basetime = firstValue(infoPairs, 'basetime');
  if (!/^\d+$/.test(offset ?? '')) return `cursor offset ${JSON.stringify(offset)}`;
  if (!/^\d+$/.test(basetime ?? '')) return `cursor basetime ${JSON.stringify(basetime)}`;
  const loadcount = firstValue(formPairs(cursor), 'loadcount') ?? firstValue(attPairs, 'loadcount') ?? '0';
  return { offset: Number(offset), basetime: Number(basetime), loadcount: Number(loadcount) };
}

function secChUa(ua) {
  const at = ua.indexOf('Chrome/');
  if (at < 0) return '"Not;A=Brand";v="8", "Apple";v="0", "Safari";v="18"';
  const version = /^\d*/.exec(ua.slice(at + 7))[0] || '131';
  return `"Not;A=Brand";v="8", "Chromium";v="${version}", "Microsoft Edge";v="${version}"`;
}

function checkQuery(query, feed) {
  const expected = ['g_tk', 'res_type', 'refresh_type', 'format'];
  const keys = query.map(([k]) => k);
  const withCursor = keys.length === 5;
  if (keys.slice(0, 4).join() !== expected.join() || (withCursor && keys[4] !== 'res_attach') ||
      (keys.length !== 4 && !withCursor)) {
    return `query keys ${JSON.stringify(keys)}, expected g_tk,res_type,refresh_type,format[,res_attach]`;
  }
  const [gTk, resType, refreshType, format] = query.map(([, v]) => v);
  if (!/^-?\d+$/.test(gTk)) return `g_tk ${JSON.stringify(gTk)}`;
  if (feed.gTk !== undefined && gTk !== String(feed.gTk)) return `g_tk ${gTk}, expected ${feed.gTk}`;
  if (resType !== '1') return `res_type ${JSON.stringify(resType)}`;
  if (format !== 'json') return `format ${JSON.stringify(format)}`;
  if (refreshType !== (withCursor ? '2' : '1')) {
    return `refresh_type ${JSON.stringify(refreshType)} ${withCursor ? 'with' : 'without'} a cursor`;
  }
  return null;
}

function checkHeaders(req, feed) {
  const ua = header(req, 'user-agent') ?? '';
  if (feed.userAgent !== undefined && ua !== feed.userAgent) return `User-Agent ${JSON.stringify(ua)}`;
  const cookie = header(req, 'cookie') ?? '';
  if (feed.cookie !== undefined ? cookie !== feed.cookie : !cookie.includes('p_skey=')) {
    return `Cookie ${JSON.stringify(cookie)}`;
  }
  const wanted = [
    ['accept', 'application/json'],
    ['accept-language', ACCEPT_LANGUAGE],
    ['cache-control', 'no-cache'],
    ['pragma', 'no-cache'],
    ['origin', ORIGIN],
    ['referer', ORIGIN + '/'],
    ['user-agent', ua],
    ['cookie', cookie],
    ['sec-fetch-dest', 'empty'],
    ['sec-fetch-mode', 'cors'],
    ['sec-fetch-site', 'same-site'],
    ['sec-ch-ua', secChUa(ua)],
    ['sec-ch-ua-mobile', '?1'],
    ['sec-ch-ua-platform', ua.includes('iPhone') ? '"iOS"' : '"Android"'],
  ];
  // The fourteen in this order; whatever else the client adds may stand between them.
  const seen = req.headers.map(([n, v]) => [n.toLowerCase(), v])
    .filter(([n]) => wanted.some(([w]) => w === n));
  if (seen.length !== wanted.length) {
    return `headers ${JSON.stringify(seen.map(([n]) => n))}, expected ${wanted.length} browser headers`;
  }
  for (let i = 0; i < wanted.length; i++) {
    if (seen[i][0] !== wanted[i][0]) return `header ${i + 1} is ${seen[i][0]}, expected ${wanted[i][0]}`;
    if (seen[i][1] !== wanted[i][1]) {
      return `header ${wanted[i][0]} ${JSON.stringify(seen[i][1])}, expected ${JSON.stringify(wanted[i][1])}`;
    }
  }
  return null;
}

function sendJson(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(typeof value === 'string' ? value : JSON.stringify(value));
}

function checkRequest(req, ctx) {
  const feed = ctx.state.feed ?? {};
  if (req.method !== 'GET') return `method ${req.method}`;
  if (req.body.length) return 'a body on GET';
  const wrong = checkQuery(req.query, feed) ?? checkHeaders(req, feed);
  if (wrong) return wrong;
  if (req.query.length === 5) {
    const position = decodeCursor(req.query[4][1]);
    if (typeof position === 'string') return position;
  }
  return null;
}

export default function register(router) {
  router.add('mobile.qzone.qq.com', '/get_feeds', (req, res, ctx) => {
    const feed = ctx.state.feed ?? {};
    const items = feed.items ?? [];
    const pageSize = feed.pageSize ?? 10;
    const basetime = feed.basetime ?? 1700000000;
    let position = { offset: 0, basetime, loadcount: 0 };
    const cursor = req.query.length === 5 ? req.query[4][1] : undefined;
    if (cursor !== undefined) position = decodeCursor(cursor);
    const fixed = feed.byOffset?.[String(position.offset)];
    if (fixed) return sendJson(res, fixed.status ?? 200, fixed.body ?? '');

    const next = position.offset + pageSize;
    const more = next < items.length;
    sendJson(res, 200, {
      code: 0,
      message: '',
      data: {
        vFeeds: items.slice(position.offset, next),
        hasmore: more ? 1 : 0,
        attachinfo: more ? feedCursor(next, position.basetime, position.loadcount + 1) : '',
      },
    });
  }, checkRequest);
}
