// QQ's picture and video servers for archived media: every path of the hosts below answers what
// the test scripted for that address in ctx.state.media, keyed by host and path
// ("a1.qpic.cn/psc/1.jpg"); an address without a script answers 404.
//
// A script (all members optional):
//   cookie: "required" | "refused"   403 (refusedStatus) when the Cookie is missing / present
//   referer: "required" | "refused"  the same for the Referer
//   refusedStatus: 403
//   status: 200
//   type: "image/jpeg"               the Content-Type; null sends none
//   body: "jpeg" | "png" | "gif" | "webp" | "avif" | "bmp" | "html" | "placeholder-98" |
//         "placeholder-99" | "placeholder-340" | "placeholder-340b"   a built-in body
//   text / base64                    a literal body
//   size: N                          an MP4-like stream of N bytes ("ftyp" box, then filler),
//                                    generated while it is sent, so any size costs no memory
//   length: N | null                 the declared Content-Length (default: the true length;
//                                    null: none, the body is sent chunked)
//   cut: true                        half the body is sent, then the connection is closed
//   redirect: "https://…"            302 to that address (after the header checks)
//   delayMs: N                       wait before answering
//
// ctx.state.mediaStats, written here: {inFlight, maxInFlight, served}: requests being answered now,
// the most at any time since the last reset, and how many were answered.
// The route checks what every media request must carry (User-Agent, an Accept of the picture or
// video kind, the Accept-Language) and answers 400 with what was wrong otherwise.

const ACCEPT_LANGUAGE = 'zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5';
const ACCEPTS = [
  'image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8',
  'video/mp4,video/*;q=0.9,application/octet-stream;q=0.8,*/*;q=0.5',
];
const REFERER = 'https://user.qzone.qq.com/';

// Hosts that play media servers: QQ's (with the certificate's names) and a few that are not
// QQ's, for the checks that the session never reaches them.
export const MEDIA_HOSTS = [
  'photovideo.photo.qq.com', 'photo.store.qq.com', 'a1.qpic.cn', 'b1.qpic.cn', 'qpic.cn',
  'm.qpic.cn', 'vwecam.tc.qq.com', 'media.example.net', 'evilqq.com', 'qq.com.example.net',
];

const PICTURES = {
  jpeg: '/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgEBAQEBAUFBQUFBQYGBgYGBgYGBgYGBgYHBwcICAgHBwcGBgcHCAgICAkJCQgICAgJCQoKCgwMCwsODg4RERT/xABLAAEBAAAAAAAAAAAAAAAAAAAABQEBAAAAAAAAAAAAAAAAAAAABhABAAAAAAAAAAAAAAAAAAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIAAQABgMBIgACEQADEQD/2gAMAwEAAhEDEQA/AIIB2Ov/2Q==',
  png: 'iVBORw0KGgoAAAANSUhEUgAAAAYAAAAECAIAAAAiZtkUAAAACXBIWXMAAAABAAAAAQBPJcTWAAAAEUlEQVR4nGMwTDmJhhjIFQIA0Sgg0VXuw+YAAAAASUVORK5CYII=',
  webp: 'UklGRjYAAABXRUJQVlA4ICoAAADQAQCdASoGAAQAAgA0JaACdLoB+AADsAD+7Qcv/PTNeYP8nP+3Jl5tsAA=',
  bmp: 'Qk2GAAAAAAAAADYAAAAoAAAABgAAAAQAAAABABgAAAAAAFAAAAAAAAAAAAAAAAAAAAAAAAAAyWQxyWQxyWQxyWQxyWQxyWQxAADJZDHJZDHJZDHJZDHJZDHJZDEAAMlkMclkMclkMclkMclkMclkMQAAyWQxyWQxyWQxyWQxyWQxyWQxAAA=',
  avif: 'AAAAIGZ0eXBhdmlmAAAAAGF2aWZtaWYxbWlhZk1BMUIAAAD5bWV0YQAAAAAAAAAvaGRscgAAAAAAAAAAcGljdAAAAAAAAAAAAAAAAFBpY3R1cmVIYW5kbGVyAAAAAA5waXRtAAAAAAABAAAAHmlsb2MAAAAARAAAAQABAAAAAQAAASEAAAAZAAAAKGlpbmYAAAAAAAEAAAAaaW5mZQIAAAAAAQAAYXYwMUNvbG9yAAAAAGppcHJwAAAAS2lwY28AAAAUaXNwZQAAAAAAAAAGAAAABAAAABBwaXhpAAAAAAMICAgAAAAMYXYxQ4EADAAAAAATY29scm5jbHgAAgACAAIAAAAAF2lwbWEAAAAAAAAAAQABBAECgwQAAAAhbWRhdAoFGAhu2AQyEBgAAABQAAAAALARfrJfo1A=',
  gif: 'R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==',
  html: Buffer.from('<!DOCTYPE html><html><body>图片不存在</body></html>').toString('base64'),
};

// QQ's placeholders for pictures that no longer exist: a GIF head of the right size and version,
// padded to the right length.
function placeholder(version, width, height, length) {
  const b = Buffer.alloc(length, 0);
  b.write(version, 0, 'latin1');
  b.writeUInt16LE(width, 6);
  b.writeUInt16LE(height, 8);
  b[length - 1] = 0x3b;
  return b;
}
const PLACEHOLDERS = {
  'placeholder-98': () => placeholder('GIF87a', 98, 98, 1547),
  'placeholder-99': () => placeholder('GIF87a', 99, 99, 1643),
  'placeholder-340': () => placeholder('GIF89a', 340, 320, 2038),
  'placeholder-340b': () => placeholder('GIF89a', 340, 320, 2687),
};

function fixedBody(answer) {
  if (answer.base64 !== undefined) return Buffer.from(answer.base64, 'base64');
  if (answer.text !== undefined) return Buffer.from(answer.text, 'utf8');
  if (answer.body === undefined) return Buffer.alloc(0);
  if (PLACEHOLDERS[answer.body]) return PLACEHOLDERS[answer.body]();
  if (PICTURES[answer.body] !== undefined) return Buffer.from(PICTURES[answer.body], 'base64');
  throw new Error(`media: unknown body ${JSON.stringify(answer.body)}`);
}

// The first bytes of a generated stream: an ISO media "ftyp" box, as MP4 files begin.
const FTYP = Buffer.from('000000186674797069736f6d0000020069736f6d6d703431', 'hex');
const FILLER = Buffer.alloc(256 * 1024, 0x2e);

function header(req, name) {
  const found = req.headers.find(([n]) => n.toLowerCase() === name);
  return found ? found[1] : undefined;
}

// The interface's own picture fetches through the shell (for a picture with no archived copy)
// carry the picture Accept and QQ Zone's Referer, and nothing of the session: no cookie, no
// User-Agent, no Accept-Language.
function isPageFetch(req) {
  return header(req, 'accept') === ACCEPTS[0] && header(req, 'referer') === REFERER &&
    header(req, 'cookie') === undefined && header(req, 'user-agent') === undefined &&
    header(req, 'accept-language') === undefined;
}

function checkRequest(req) {
  if (req.method !== 'GET') return `method ${req.method}`;
  if (isPageFetch(req)) return null;
  if (!header(req, 'user-agent')) return 'no User-Agent';
  const accept = header(req, 'accept');
  if (!ACCEPTS.includes(accept)) return `Accept ${JSON.stringify(accept)}`;
  if (header(req, 'accept-language') !== ACCEPT_LANGUAGE) return 'Accept-Language';
  const referer = header(req, 'referer');
  if (referer !== undefined && referer !== REFERER) return `Referer ${JSON.stringify(referer)}`;
  return null;
}

function refused(answer, req) {
  for (const [key, name] of [['cookie', 'cookie'], ['referer', 'referer']]) {
    const present = header(req, name) !== undefined;
    if (answer[key] === 'required' && !present) return true;
    if (answer[key] === 'refused' && present) return true;
  }
  return false;
}

const gone = (res) => res.destroyed || !res.socket || res.socket.destroyed;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once the chunk is taken, or once the client has gone away.
function writeAll(res, chunk) {
  return new Promise((resolve) => {
    if (gone(res) || res.write(chunk)) {
      resolve();
      return;
    }
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.once('drain', done);
    res.once('close', done);
  });
}

async function sendStream(res, size, cut) {
  const limit = cut ? Math.floor(size / 2) : size;
  let sent = 0;
  while (sent < limit && !gone(res)) {
    const head = sent === 0 ? FTYP.subarray(0, Math.min(FTYP.length, limit)) : null;
    const piece = head ?? FILLER.subarray(0, Math.min(FILLER.length, limit - sent));
    await writeAll(res, piece);
    sent += piece.length;
  }
}

async function answer(req, res, ctx) {
  const media = ctx.state.media ?? {};
  const answer = media[`${req.host}${req.path}`];
  if (!answer) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('fakeqq media: no such address');
    return;
  }
  const wrong = checkRequest(req);
  if (wrong) {
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end(`fakeqq media: ${wrong}`);
    return;
  }
  if (answer.delayMs) await sleep(answer.delayMs);
  if (gone(res)) return;
  if (refused(answer, req)) {
    res.writeHead(answer.refusedStatus ?? 403, { 'Content-Type': 'text/html' });
    res.end('<html>forbidden</html>');
    return;
  }
  if (answer.redirect) {
    res.writeHead(302, { Location: answer.redirect, 'Content-Length': '0' });
    res.end();
    return;
  }
  const streamed = answer.size !== undefined;
  const body = streamed ? null : fixedBody(answer);
  const trueLength = streamed ? answer.size : body.length;
  const headers = [];
  const type = answer.type === undefined ? (streamed ? 'video/mp4' : 'image/jpeg') : answer.type;
  if (type !== null) headers.push('Content-Type', type);
  const declared = answer.length === undefined ? trueLength : answer.length;
  if (declared !== null) headers.push('Content-Length', String(declared));
  res.writeHead(answer.status ?? 200, headers);
  if (streamed) {
    await sendStream(res, answer.size, answer.cut);
  } else if (answer.cut) {
    await writeAll(res, body.subarray(0, Math.floor(body.length / 2)));
  } else if (declared !== null && declared > trueLength) {
    // A length larger than what is sent: the body is repeated filler up to it.
    await writeAll(res, body);
    let left = declared - trueLength;
    while (left > 0 && !gone(res)) {
      const piece = FILLER.subarray(0, Math.min(FILLER.length, left));
      await writeAll(res, piece);
      left -= piece.length;
    }
  } else {
    await writeAll(res, body);
  }
  if (answer.cut) {
    // Ends the connection after what was written has gone out: the client sees a short body.
    const socket = res.socket;
    socket?.end();
    setTimeout(() => socket?.destroy(), 1000).unref();
    return;
  }
  res.end();
}

export default function register(router) {
  for (const host of MEDIA_HOSTS) {
    router.add(host, /^\//, async (req, res, ctx) => {
      const stats = (ctx.state.mediaStats ??= { inFlight: 0, maxInFlight: 0, served: 0 });
      stats.inFlight += 1;
      stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
      try {
        await answer(req, res, ctx);
      } finally {
        // A reset during the answer started new counts, which this answer is not part of.
        if (ctx.state.mediaStats === stats) {
          stats.inFlight -= 1;
          stats.served += 1;
        }
      }
    });
  }
}
