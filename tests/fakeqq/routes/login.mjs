// QQ's login service as the program meets it: the login frame (login signature), the QR image
// (qrsig), the QR poll with states scripted through ctx.state.login, the sign-in confirmation, the
// QQ Zone H5 home page that the warm-up visits, and QQ's account page that sets login cookies.
//
// ctx.state.login (all optional):
//   loginSig, qrsig, uin (raw, e.g. "o0012345"), ptsigx, pSkey
//   pollStates: ["66","67","0"]   one per poll, the last repeats; "0" is success; an entry may be
//                                 {"text": "...", "cookies": [...]} for a reply of its own
//   redirectUrl                   third argument of the success reply (default: /check_sig URL)
//   pollCookies, frameCookies, qrCookies, checkSigCookies, warmupCookies, accountCookies:
//                                 Set-Cookie lines replacing the defaults
//   warmupStatus                  status of the home page (default 200)
// Each route's check answers 400 with what was wrong when a request is not what the program must
// send, before any scripted answer.

const HOME = 'https://h5.qzone.qq.com/mqzone/index';
const APPID = '549000929';
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');

function cfg(ctx) {
  const s = ctx.state.login ?? {};
  return {
    loginSig: s.loginSig ?? 'sig-Frame1',
    qrsig: s.qrsig ?? 'qrsig-abc',
    uin: s.uin ?? 'o0012345',
    ptsigx: s.ptsigx ?? 'sigx-77',
    pSkey: s.pSkey ?? 'abc',
    ...s,
  };
}

function header(req, name) {
  const lower = name.toLowerCase();
  const all = req.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
  return all.length ? all.join(', ') : undefined;
}

function cookiesOf(req) {
  const jar = new Map();
  const text = header(req, 'cookie');
  if (!text) return jar;
  for (const piece of text.split('; ')) {
    const eq = piece.indexOf('=');
    if (eq > 0) jar.set(piece.slice(0, eq), piece.slice(eq + 1));
  }
  return jar;
}

// Same times-33 hash the login service uses for ptqrtoken, over code points.
function hash33(text, start) {
  let h = start >>> 0;
  for (const ch of text) h = (h * 33 + ch.codePointAt(0)) >>> 0;
  return h & 0x7fffffff;
}

// Each expected pair is [key, value] or [key, RegExp]; order and count must match exactly.
function checkPairs(query, expected) {
  if (query.length !== expected.length) {
    return `expected ${expected.length} query pairs, got ${query.length}: ${JSON.stringify(query)}`;
  }
  for (let i = 0; i < expected.length; i++) {
    const [k, v] = query[i];
    const [ek, ev] = expected[i];
    if (k !== ek) return `query pair ${i + 1}: key ${JSON.stringify(k)}, expected ${JSON.stringify(ek)}`;
    const ok = ev instanceof RegExp ? ev.test(v) : v === ev;
    if (!ok) return `query pair ${i + 1} (${k}): value ${JSON.stringify(v)}, expected ${ev}`;
  }
  return null;
}

function checkHeaders(req, { cookie }) {
  const ua = header(req, 'user-agent');
  if (!ua || !ua.startsWith('Mozilla/5.0 (')) return `bad User-Agent ${JSON.stringify(ua)}`;
  for (const name of ['referer', 'origin']) {
    if (header(req, name) !== undefined) return `unexpected ${name} header`;
  }
  if (!cookie && header(req, 'cookie')) return 'unexpected Cookie header';
  return null;
}

function answer(res, status, cookies, body, headers = {}) {
  res.statusCode = status;
  for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
  if (cookies.length) res.setHeader('Set-Cookie', cookies);
  res.end(body);
}

function checkSigUrl(c) {
  return `https://ptlogin2.qzone.qq.com/check_sig?pttype=1&uin=${c.uin}&service=ptqrlogin` +
    `&nodirect=0&ptsigx=${c.ptsigx}&s_url=${encodeURIComponent(HOME)}&f_url=&ptlang=2052` +
    `&ptredirect=100&aid=${APPID}&daid=5`;
}

const POLL_TEXTS = {
  '66': "ptuiCB('66','0','','0','二维码未失效。(3203)', '')",
  '67': "ptuiCB('67','0','','0','二维码认证中。(1006)', '')",
  '65': "ptuiCB('65','0','','0','二维码已失效。(4288)', '')",
};

export default function register(router) {
  router.add('xui.ptlogin2.qq.com', '/cgi-bin/xlogin', (req, res, ctx) => {
    const c = cfg(ctx);
    const cookies = c.frameCookies ?? [
      `pt_login_sig=${c.loginSig}; PATH=/; DOMAIN=ptlogin2.qq.com;`,
      'pt_clientip=7f000001; PATH=/; DOMAIN=ptlogin2.qq.com;',
      'pt_local_token=-1234; PATH=/; DOMAIN=ptlogin2.qq.com;',
    ];
    answer(res, 200, cookies, '<!doctype html><title>login frame</title>',
      { 'Content-Type': 'text/html; charset=utf-8' });
  }, (req) => checkHeaders(req, { cookie: false }) ?? checkPairs(req.query, [
    ['hide_title_bar', '1'], ['style', '22'], ['daid', '5'], ['low_login', '0'],
    ['qlogin_auto_login', '1'], ['no_verifyimg', '1'], ['link_target', 'blank'],
    ['appid', APPID], ['target', 'self'], ['s_url', HOME], ['proxy_url', ''], ['pt_no_auth', '1'],
  ]));

  router.add('ssl.ptlogin2.qq.com', '/ptqrshow', (req, res, ctx) => {
    const c = cfg(ctx);
    const cookies = c.qrCookies ?? [`qrsig=${c.qrsig}; PATH=/; DOMAIN=ptlogin2.qq.com;`];
    answer(res, 200, cookies, PNG, { 'Content-Type': 'image/png' });
  }, (req) => checkHeaders(req, { cookie: true }) ?? checkPairs(req.query, [
    ['appid', APPID], ['e', '2'], ['l', 'M'], ['s', '3'], ['d', '72'], ['v', '4'],
    ['t', /^\d{13}$/], ['daid', '5'], ['pt_3rd_aid', '0'], ['u1', HOME],
  ]) ?? (cookiesOf(req).has('pt_login_sig') ? 'pt_login_sig sent back as a cookie' : null));

  router.add('ssl.ptlogin2.qq.com', '/ptqrlogin', (req, res, ctx) => {
    const c = cfg(ctx);
    const login = (ctx.state.login ??= {});
    const states = c.pollStates ?? ['66'];
    const index = Math.min(login.pollIndex ?? 0, states.length - 1);
    login.pollIndex = (login.pollIndex ?? 0) + 1;
    const step = states[index];
    let text;
    let cookies = c.pollCookies ?? [];
    if (typeof step === 'object') {
      text = step.text;
      cookies = step.cookies ?? cookies;
    } else if (step === '0') {
      const url = c.redirectUrl ?? checkSigUrl(c);
      text = `ptuiCB('0','0','${url}','0','登录成功！', '小明')`;
      if (!c.pollCookies) {
        cookies = [
          `superuin=${c.uin}; PATH=/; DOMAIN=ptlogin2.qq.com;`,
          'superkey=SK-super; PATH=/; DOMAIN=ptlogin2.qq.com; HttpOnly',
          `pt_recent_uins=${c.uin}; PATH=/; DOMAIN=ptlogin2.qq.com;`,
        ];
      }
    } else {
      text = POLL_TEXTS[step] ?? step;
    }
    answer(res, 200, cookies, text, { 'Content-Type': 'application/javascript; charset=utf-8' });
  }, (req, ctx) => {
    const token = String(hash33(cookiesOf(req).get('qrsig') ?? '', 0));
    return checkHeaders(req, { cookie: true }) ?? checkPairs(req.query, [
      ['u1', HOME], ['ptqrtoken', token], ['ptredirect', '0'], ['h', '1'], ['t', '1'], ['g', '1'],
      ['from_ui', '1'], ['ptlang', '2052'], ['action', /^0-0-\d{13}$/], ['js_ver', '20032614'],
      ['js_type', '1'], ['login_sig', cfg(ctx).loginSig], ['pt_uistyle', '40'], ['has_onekey', '1'],
      ['o1vId', ''], ['aid', APPID], ['daid', '5'],
    ]);
  });

  router.add('ptlogin2.qzone.qq.com', '/check_sig', (req, res, ctx) => {
    const c = cfg(ctx);
    const cookies = c.checkSigCookies ?? [
      `p_skey=${c.pSkey}; PATH=/; DOMAIN=qzone.qq.com;`,
      `p_uin=${c.uin}; PATH=/; DOMAIN=qzone.qq.com;`,
      'pt4_token=T4-token; PATH=/; DOMAIN=qzone.qq.com;',
      `uin=${c.uin}; PATH=/; DOMAIN=qq.com;`,
      'skey=@Sk3y; PATH=/; DOMAIN=qq.com;',
      `pt2gguin=${c.uin}; PATH=/; DOMAIN=qq.com;`,
      // Clearing a cookie with an empty value must not remove it from the program's jar.
      'superkey=; PATH=/; DOMAIN=ptlogin2.qq.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT',
    ];
    answer(res, 302, cookies, '', { Location: HOME });
  }, (req, ctx) => {
    const c = cfg(ctx);
    return checkHeaders(req, { cookie: true }) ?? checkPairs(req.query, [
      ['pttype', '1'], ['uin', c.uin], ['service', 'ptqrlogin'], ['nodirect', '0'],
      ['ptsigx', c.ptsigx], ['s_url', HOME], ['f_url', ''], ['ptlang', '2052'],
      ['ptredirect', '100'], ['aid', APPID], ['daid', '5'],
    ]) ?? (cookiesOf(req).has('superkey') ? null : 'the poll reply cookies were not sent');
  });

  router.add('h5.qzone.qq.com', '/mqzone/index', (req, res, ctx) => {
    const c = cfg(ctx);
    const cookies = c.warmupCookies ?? ['qzone_check=w4rm; PATH=/; DOMAIN=qzone.qq.com;'];
    answer(res, c.warmupStatus ?? 200, cookies, '<!doctype html><title>QQ空间</title>',
      { 'Content-Type': 'text/html; charset=utf-8' });
  }, (req) => checkHeaders(req, { cookie: true }) ??
    (req.query.length ? `unexpected query ${req.url.search}` : null) ??
    (cookiesOf(req).get('p_skey') ? null : 'no p_skey cookie'));

  // QQ's account page in the web-login window: signing in is the page setting its cookies.
  router.add('i.qq.com', '/', (req, res, ctx) => {
    const c = cfg(ctx);
    const cookies = c.accountCookies ?? [
      `p_skey=${c.pSkey}; Path=/; Domain=.qq.com`,
      `uin=${c.uin}; Path=/; Domain=.qq.com`,
      `p_uin=${c.uin}; Path=/; Domain=.qq.com`,
      'skey=@Sk3y; Path=/; Domain=.qq.com',
      'pt4_token=T4-token; Path=/; Domain=.qq.com',
    ];
    answer(res, 200, cookies, '<!doctype html><meta charset="utf-8"><title>QQ 账号登录</title>' +
      '<p id="signed-in">已登录</p>', { 'Content-Type': 'text/html; charset=utf-8' });
  });
}
