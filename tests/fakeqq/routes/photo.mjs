// QQ Zone's photo service as the album recycle bin reaches it: behind the user site's proxy path the
// recycle-bin album and photo lists, album creation and the two restore posts; behind the H5 site's
// proxy path the album list (a script-callback answer); and deleted-photo thumbnails on QQ's
// picture hosts. Each handler checks what the back end sends — query pairs and form fields in
// order, g_tk against the Cookie's p_skey, the Referer and the other headers in order — and
// answers 400 with what was wrong otherwise, also before a scripted answer.
//
// ctx.state.photo (all optional):
//   uin: "12345"             the owner the requests must name (default: any digits)
//   cookie: "…"              the exact Cookie header (default: any with p_skey)
//   userAgent: "…"           the exact User-Agent
//   pwd2sig: "sig"           the valid signature; another one gets the expired-signature answer
//   recycleAlbums: [ … ]     deleted albums ({id, name, …}); a restored one leaves the list
//   recyclePhotos: [ … ]     deleted photos ({lloc, albumId, url, …}); restored ones leave it
//   albums: [ … ]            the owner's albums ({id, name}); a created one is added
//   answers: {alist, plist, albums, create, recoverAlbum, recoverPhotos, thumbnail}
//                            a fixed answer {status?, headers?, body?, bodyBase64?} (or a list
//                            of them, one per request, then the usual answer again), after the
//                            checks; a large body may be written as body + pad × padCount + tail,
//                            and noContentLength: true sends it chunked, without a declared length
import { solidPng } from './profile.mjs';

const USER_HOST = 'user.qzone.qq.com';
const H5_HOST = 'h5.qzone.qq.com';
const USER_SITE = `https://${USER_HOST}`;
const PROXY = '/proxy/domain/photo.qzone.qq.com';
const ACCEPT_LIST = 'application/json, text/javascript, */*; q=0.01';
const ACCEPT_LANGUAGE = 'zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5';
const FORM_TYPE = 'application/x-www-form-urlencoded;charset=UTF-8';
const ACCEPT_PICTURE = 'image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8';
// Thumbnail hosts; media.mjs plays the archived-media servers (a1.qpic.cn and others).
export const THUMBNAIL_HOSTS = ['a2.qpic.cn', 'b2.qpic.cn', 'qq.com', 'photo.qq.com'];
const DIGITS = /^\d+$/;

/** QQ's g_tk of a p_skey: the times-33 hash over its code points. */
export function gTkOf(pSkey) {
  let h = 5381;
  for (const ch of pSkey) h = (h * 33 + ch.codePointAt(0)) % 2 ** 32;
  return h & 0x7fffffff;
}

function header(req, name) {
  const lower = name.toLowerCase();
  const all = req.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
  return all.length ? all.join(', ') : undefined;
}

function pSkeyOf(cookie) {
  for (const piece of cookie.split('; ')) {
    if (piece.startsWith('p_skey=')) return piece.slice(7);
  }
  return undefined;
}

// expected: [[name, value | RegExp], …] in order; nothing else may stand between them.
function checkPairs(what, pairs, expected) {
  const names = pairs.map(([k]) => k);
  if (names.join('&') !== expected.map(([k]) => k).join('&')) {
    return `${what} names ${JSON.stringify(names)}, expected ${JSON.stringify(expected.map(([k]) => k))}`;
  }
  for (let i = 0; i < expected.length; i++) {
    const [k, ev] = expected[i];
    const v = pairs[i][1];
    if (!(ev instanceof RegExp ? ev.test(v) : v === ev)) {
      return `${what} ${k} ${JSON.stringify(v)}, expected ${ev instanceof RegExp ? ev : JSON.stringify(ev)}`;
    }
  }
  return null;
}

// The listed headers in this order and with these values; others the client adds (Host,
// Content-Length) may stand around them.
function checkHeaders(req, expected) {
  const names = expected.map(([n]) => n.toLowerCase());
  const seen = req.headers.map(([n, v]) => [n.toLowerCase(), v]).filter(([n]) => names.includes(n));
  if (seen.map(([n]) => n).join(',') !== names.join(',')) {
    return `headers ${JSON.stringify(seen.map(([n]) => n))}, expected ${JSON.stringify(names)}`;
  }
  for (let i = 0; i < expected.length; i++) {
    if (seen[i][1] !== expected[i][1]) {
      return `header ${names[i]} ${JSON.stringify(seen[i][1])}, expected ${JSON.stringify(expected[i][1])}`;
    }
  }
  return null;
}

// The session as the request shows it: cookie, user agent, g_tk and owner, checked against the
// scenario; returns {uin, gTk, cookie, ua} or a text saying what is wrong.
function session(req, photo, uin) {
  const cookie = header(req, 'cookie') ?? '';
  const ua = header(req, 'user-agent') ?? '';
  const pSkey = pSkeyOf(cookie);
  if (photo.cookie !== undefined ? cookie !== photo.cookie : pSkey === undefined) {
    return `Cookie ${JSON.stringify(cookie)}`;
  }
  if (photo.userAgent !== undefined && ua !== photo.userAgent) return `User-Agent ${JSON.stringify(ua)}`;
  if (!DIGITS.test(uin ?? '') || (photo.uin !== undefined && uin !== String(photo.uin))) {
    return `owner ${JSON.stringify(uin)}`;
  }
  return { uin, gTk: String(gTkOf(pSkey ?? '')), cookie, ua };
}

function send(res, answer, fallbackType) {
  const text = (answer.body ?? '') + (answer.pad ?? '').repeat(answer.padCount ?? 0) + (answer.tail ?? '');
  const body = answer.bodyBase64 !== undefined
    ? Buffer.from(answer.bodyBase64, 'base64')
    : Buffer.from(text, 'utf8');
  // [[name, value], …], or an object of name → value (C++ initializer lists easily become one).
  let headers = answer.headers ?? [['Content-Type', fallbackType]];
  if (!Array.isArray(headers)) headers = Object.entries(headers);
  const flat = headers.flat().map(String);
  if (!answer.noContentLength && !headers.some(([n]) => n.toLowerCase() === 'content-length')) {
    flat.push('Content-Length', String(body.length));
  }
  res.writeHead(answer.status ?? 200, flat);
  if (answer.noContentLength) {
    // Written before the end, the body goes out chunked.
    res.write(body);
    res.end();
  } else {
    res.end(body);
  }
}

// The scenario's fixed answer for this kind of request, if one is waiting.
function fixedAnswer(photo, name) {
  const fixed = photo.answers?.[name];
  if (fixed === undefined) return null;
  if (!Array.isArray(fixed)) return fixed;
  return fixed.length ? fixed.shift() : null;
}

function callbackPage(value) {
  return '<html><head><meta charset="utf-8"></head><body><script type="text/javascript">' +
    `document.domain="qq.com";frameElement.callback(${JSON.stringify(value)});</script></body></html>`;
}

function ok(data) {
  return { code: 0, subcode: 0, message: '', default: 0, data };
}

const expiredSignature = { code: -4001, subcode: 0, message: '独立密码验证已过期，请重新验证', data: {} };

function listPairs(uin, gTk, extra) {
  return [
    ['inCharset', 'utf-8'], ['outCharset', 'utf-8'], ['hostUin', uin], ['notice', '0'],
    ['format', 'json'], ['plat', 'qzone'], ['source', 'qzone'], ['appid', '4'], ['uin', uin],
    ['output_type', 'json'], ['pwd2sig', /^[^]*$/], ['g_tk', gTk], ...extra,
  ];
}

function queryValue(pairs, name) {
  const found = pairs.find(([k]) => k === name);
  return found ? found[1] : undefined;
}

// Each route is a check, run before any scripted answer, and an answer for requests that passed.

function recycleList(name, extraFor, answerOf) {
  const check = (req, ctx) => {
    const photo = ctx.state.photo ?? {};
    if (req.method !== 'GET') return `method ${req.method}`;
    if (req.body.length) return 'a body on GET';
    const who = session(req, photo, queryValue(req.query, 'uin'));
    if (typeof who === 'string') return who;
    return checkPairs('query', req.query, listPairs(who.uin, who.gTk, extraFor(req.query))) ??
      checkHeaders(req, [['Accept', ACCEPT_LIST], ['Referer', `${USER_SITE}/${who.uin}/4`],
        ['User-Agent', who.ua], ['Cookie', who.cookie]]);
  };
  const handler = (req, res, ctx) => {
    const photo = ctx.state.photo ?? {};
    const fixed = fixedAnswer(photo, name);
    if (fixed) return send(res, fixed, 'application/json; charset=utf-8');
    if (photo.pwd2sig !== undefined && queryValue(req.query, 'pwd2sig') !== photo.pwd2sig) {
      return send(res, { body: JSON.stringify(expiredSignature) }, 'application/json; charset=utf-8');
    }
    return send(res, { body: JSON.stringify(answerOf(photo, req.query)) }, 'application/json; charset=utf-8');
  };
  return { check, handler };
}

const albumList = {
  check(req, ctx) {
    const photo = ctx.state.photo ?? {};
    if (req.method !== 'GET') return `method ${req.method}`;
    const who = session(req, photo, queryValue(req.query, 'uin'));
    if (typeof who === 'string') return who;
    return checkPairs('query', req.query, [
      ['g_tk', who.gTk], ['t', /^(0|[1-9]\d{0,8})$/], ['hostUin', who.uin], ['uin', who.uin],
      ['appid', '4'], ['inCharset', 'utf-8'], ['outCharset', 'utf-8'], ['source', 'qzone'],
      ['plat', 'qzone'], ['format', 'jsonp'], ['notice', '0'], ['mode', '2'], ['sortOrder', '4'],
      ['pageStart', '0'], ['pageNum', '1000'], ['idcNum', '4'], ['callbackFun', 'shine0'],
    ]) ?? checkHeaders(req, [['Accept', ACCEPT_LIST], ['Referer', `${USER_SITE}/`],
      ['User-Agent', who.ua], ['Cookie', who.cookie]]);
  },
  handler(req, res, ctx) {
    const photo = ctx.state.photo ?? {};
    const fixed = fixedAnswer(photo, 'albums');
    if (fixed) return send(res, fixed, 'application/x-javascript; charset=utf-8');
    const albums = photo.albums ?? [];
    const body = `shine0(${JSON.stringify(ok({ albumList: albums, albumsInUser: albums.length }))});`;
    return send(res, { body }, 'application/x-javascript; charset=utf-8');
  },
};

// What every form post shares: the query holds g_tk alone, the session checks out.
function formPost(req, photo) {
  if (req.method !== 'POST') return `method ${req.method}`;
  const form = [...new URLSearchParams(req.body.toString('utf8'))];
  const who = session(req, photo, queryValue(form, 'uin'));
  if (typeof who === 'string') return who;
  const wrong = checkPairs('query', req.query, [['g_tk', who.gTk]]);
  if (wrong) return wrong;
  return { ...who, form };
}

const createAlbum = {
  check(req, ctx) {
    const post = formPost(req, ctx.state.photo ?? {});
    if (typeof post === 'string') return post;
    const { uin, form } = post;
    return checkPairs('form', form, [
      ['album_type', ''], ['birth_time', ''], ['degree_type', '0'], ['enroll_time', ''],
      ['albumname', /^\S(.*\S)?$/su], ['albumdesc', ''], ['albumclass', '100'], ['priv', '1'],
      ['question', ''], ['answer', ''], ['whiteList', ''], ['bitmap', '10000000'], ['uin', uin],
      ['hostUin', uin], ['format', 'fs'], ['inCharset', 'utf-8'], ['outCharset', 'utf-8'],
      ['notice', '0'], ['callbackFun', '_Callback'], ['plat', 'qzone'], ['source', 'qzone'],
      ['appid', '4'],
    ]) ?? checkHeaders(req, [['Referer', `${USER_SITE}/${uin}/photo`], ['User-Agent', post.ua],
      ['Cookie', post.cookie], ['Origin', USER_SITE], ['Content-Type', FORM_TYPE]]);
  },
  handler(req, res, ctx) {
    const photo = ctx.state.photo ?? {};
    const fixed = fixedAnswer(photo, 'create');
    if (fixed) return send(res, fixed, 'text/html; charset=utf-8');
    const form = [...new URLSearchParams(req.body.toString('utf8'))];
    const uin = queryValue(form, 'uin');
    photo.albums = photo.albums ?? [];
    const album = { id: `V${uin}new${photo.albums.length + 1}`, name: queryValue(form, 'albumname') };
    photo.albums.push(album);
    ctx.state.photo = photo;
    return send(res, { body: callbackPage(ok({ id: album.id, name: album.name })) }, 'text/html; charset=utf-8');
  },
};

function restoreHeaders(uin, post, photos) {
  const head = [['accept', '*/*'], ['accept-language', ACCEPT_LANGUAGE], ['cache-control', 'no-cache'],
    ['pragma', 'no-cache']];
  const middle = photos
    ? [['referer', `${USER_SITE}/${uin}`], ['user-agent', post.ua], ['cookie', post.cookie], ['origin', USER_SITE]]
    : [['origin', USER_SITE], ['referer', `${USER_SITE}/${uin}`], ['user-agent', post.ua], ['cookie', post.cookie]];
  return [...head, ...middle, ['priority', 'u=1, i'], ['sec-fetch-dest', 'empty'],
    ['sec-fetch-mode', 'cors'], ['sec-fetch-site', 'same-origin'], ['content-type', FORM_TYPE]];
}

function restore(photos) {
  const check = (req, ctx) => {
    const post = formPost(req, ctx.state.photo ?? {});
    if (typeof post === 'string') return post;
    const { uin, form } = post;
    const any = /^[^]*$/;
    const expected = photos
      ? [['uin', uin], ['hostUin', uin], ['albumId', any], ['picList', /@/], ['pwd2sig', any],
        ['format', 'fs'], ['inCharset', 'utf-8'], ['outCharset', 'utf-8'], ['notice', '0'],
        ['callbackFun', '_Callback'], ['plat', 'qzone'], ['source', 'qzone'], ['appid', '4'],
        ['qzreferrer', `${USER_SITE}/${uin}`]]
      : [['inCharset', 'utf-8'], ['outCharset', 'utf-8'], ['hostUin', uin], ['notice', '0'],
        ['callbackFun', '_Callback'], ['format', 'fs'], ['plat', 'qzone'], ['source', 'qzone'],
        ['appid', '4'], ['uin', uin], ['albumId', any], ['pwd2sig', any],
        ['qzreferrer', `${USER_SITE}/${uin}`]];
    return checkPairs('form', form, expected) ?? checkHeaders(req, restoreHeaders(uin, post, photos));
  };
  const handler = (req, res, ctx) => {
    const photo = ctx.state.photo ?? {};
    const form = [...new URLSearchParams(req.body.toString('utf8'))];
    const fixed = fixedAnswer(photo, photos ? 'recoverPhotos' : 'recoverAlbum');
    if (fixed) return send(res, fixed, 'text/html; charset=utf-8');
    if (photo.pwd2sig !== undefined && queryValue(form, 'pwd2sig') !== photo.pwd2sig) {
      return send(res, { body: callbackPage(expiredSignature) }, 'text/html; charset=utf-8');
    }
    let succ;
    let failed;
    if (!photos) {
      const id = queryValue(form, 'albumId');
      const before = (photo.recycleAlbums ?? []).length;
      photo.recycleAlbums = (photo.recycleAlbums ?? []).filter((a) => a.id !== id);
      succ = before - photo.recycleAlbums.length;
      failed = 1 - succ;
    } else {
      const picList = queryValue(form, 'picList');
      const at = picList.indexOf('@');
      const source = picList.slice(0, at);
      const ids = picList.slice(at + 1).split('_');
      const found = (p) => p.albumId === source && ids.includes(p.lloc);
      succ = (photo.recyclePhotos ?? []).filter(found).length;
      photo.recyclePhotos = (photo.recyclePhotos ?? []).filter((p) => !found(p));
      failed = ids.length - succ;
    }
    ctx.state.photo = photo;
    return send(res, { body: callbackPage(ok({ succ_num: succ, fail_num: failed })) }, 'text/html; charset=utf-8');
  };
  return { check, handler };
}

const thumbnail = {
  check(req, ctx) {
    const photo = ctx.state.photo ?? {};
    if (req.method !== 'GET') return `method ${req.method}`;
    const cookie = header(req, 'cookie') ?? '';
    const uin = photo.uin !== undefined ? String(photo.uin) : /(?:^|; )uin=o?0*(\d+)/.exec(cookie)?.[1];
    const who = session(req, photo, uin ?? '0');
    if (typeof who === 'string') return who;
    return checkHeaders(req, [['accept', ACCEPT_PICTURE],
      ['referer', `${USER_SITE}/${who.uin}/photo/recycle`], ['user-agent', who.ua], ['cookie', who.cookie]]);
  },
  handler(req, res, ctx) {
    const fixed = fixedAnswer(ctx.state.photo ?? {}, 'thumbnail');
    if (fixed) return send(res, fixed, 'image/jpeg');
    return send(res, { bodyBase64: solidPng(2, [200, 40, 40]).toString('base64') }, 'image/png');
  },
};

export default function register(router) {
  const add = (host, path, route) => router.add(host, path, route.handler, route.check);
  add(USER_HOST, `${PROXY}/cgi-bin/common/cgi_alist_recycle_v2`, recycleList('alist',
    () => [['begin', '0'], ['size', '100'], ['refresh', 'true'], ['day', '0'], ['dayNum', '365']],
    (photo) => ok({ album: photo.recycleAlbums ?? [], total: (photo.recycleAlbums ?? []).length })));
  add(USER_HOST, `${PROXY}/cgi-bin/common/cgi_plist_recycle_v2`, recycleList('plist',
    (query) => [['begin', '0'], ['size', '18'], ['type', '0'], ['refresh', 'true'], ['day', '0'],
      ['dayNum', '90'], ...(query.length > 18 ? [['albumId', /^[^]+$/]] : [])],
    (photo, query) => {
      const album = queryValue(query, 'albumId');
      const photos = (photo.recyclePhotos ?? []).filter((p) => album === undefined || p.albumId === album);
      return ok({ photos, total: photos.length });
    }));
  add(H5_HOST, `${PROXY}/fcgi-bin/fcg_list_album_v3`, albumList);
  add(USER_HOST, `${PROXY}/cgi-bin/common/cgi_add_album_v2`, createAlbum);
  add(USER_HOST, `${PROXY}/cgi-bin/common/cgi_recover_album_v2`, restore(false));
  add(USER_HOST, `${PROXY}/cgi-bin/common/cgi_recover_pic_v2`, restore(true));
  for (const host of THUMBNAIL_HOSTS) add(host, /^\//, thumbnail);
}
