// QQ Zone's photo recycle page on the user site, as the independent-password window meets it: the
// page needs the session's cookies, opens its password form from a "回收站" entry, and after the
// right independent password exposes the signature in one of the places the capture scripts search.
//
//   GET  /{uin}/photo/recycle[?source=…]   the page (403 without the session's p_skey and uin)
//   POST /{uin}/photo/recycle/verify       body password=…; {ok, sig} or {ok:false}
//   GET  /{uin}/photo/recycle/frame        a same-origin frame whose data centre holds the signature
//   *    /{uin}/photo/recycle/list, /thumb  where the page sends the signature; answers {code:0}
//
// ctx.state.recycle (all optional):
//   password: "indep-pass"         the independent password
//   signature: "q7/Zx+y z=="       what the page hands out after it
//   source: "xhr"                  where the page puts it (a ?source= of the page address wins):
//     xhr       an XMLHttpRequest whose address carries pwd2sig=
//     fetch     a fetch whose body is a URLSearchParams with pwd2sig
//     resource  a picture whose address carries pwd2sig= (only the resource list shows it)
//     datacenter QZONE.dataCenter.get('pwd2sig')
//     object    a member deep inside QPHOTO whose name holds "pwd2sig"
//     storage   a session-storage entry whose key holds "pwd2sig"
//     frame     the data centre of a same-origin frame
//     cookie    a pwd2sig cookie set by the verify answer
//     none      nowhere (the page only says it is verified)
// localStorage "recycleClicks" counts the clicks on the "回收站" entry.

const SOURCES = ['xhr', 'fetch', 'resource', 'datacenter', 'object', 'storage', 'frame', 'cookie', 'none'];

function cfg(ctx) {
  const s = ctx.state.recycle ?? {};
  return { password: s.password ?? 'indep-pass', signature: s.signature ?? 'q7/Zx+y z==', source: s.source ?? 'xhr' };
}

function cookiesOf(req) {
  const jar = new Map();
  for (const [name, value] of req.headers) {
    if (name.toLowerCase() !== 'cookie') continue;
    for (const piece of value.split('; ')) {
      const eq = piece.indexOf('=');
      if (eq > 0) jar.set(piece.slice(0, eq), piece.slice(eq + 1));
    }
  }
  return jar;
}

// The page is the owner's only: the session's p_skey and a uin cookie naming the address's number.
function signedIn(req, ctx, uin) {
  const jar = cookiesOf(req);
  const pSkey = ctx.state.login?.pSkey ?? 'abc';
  return jar.get('p_skey') === pSkey && (jar.get('uin') ?? '').replace(/^o0*/, '') === uin;
}

function send(res, status, type, body, extra = []) {
  const bytes = Buffer.from(body, 'utf8');
  res.writeHead(status, ['Content-Type', type, 'Content-Length', String(bytes.length), 'Cache-Control', 'no-store', ...extra]);
  res.end(bytes);
}

function page(uin, source) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>QQ空间-相册</title>
<style>body{font:14px sans-serif;margin:24px} .nav a{margin-right:12px} #form{margin-top:16px}</style></head>
<body>
<div class="nav">相册 <a href="javascript:;" id="albums">我的相册</a><a href="javascript:;" id="recycle-entry"><span>回收站</span></a></div>
<div id="form" hidden>
  <p>请输入独立密码</p>
  <input id="pwd" type="password" autocomplete="off"><button id="verify" type="button">验证</button>
  <p id="msg"></p>
</div>
<script>
(() => {
  const uin = ${JSON.stringify(uin)};
  const source = ${JSON.stringify(source)};
  const base = '/' + uin + '/photo/recycle';
  document.getElementById('recycle-entry').addEventListener('click', () => {
    localStorage.setItem('recycleClicks', String(Number(localStorage.getItem('recycleClicks') || 0) + 1));
    document.getElementById('form').hidden = false;
  });
  function expose(sig) {
    if (source === 'xhr') {
      const x = new XMLHttpRequest();
      x.open('GET', base + '/list?g_tk=5381&pwd2sig=' + encodeURIComponent(sig) + '&n=1');
      x.send();
    } else if (source === 'fetch') {
      fetch(base + '/list', { method: 'POST', body: new URLSearchParams({ g_tk: '5381', pwd2sig: sig }) });
    } else if (source === 'resource') {
      const img = document.createElement('img');
      img.src = base + '/thumb?pwd2sig=' + encodeURIComponent(sig);
      document.body.appendChild(img);
    } else if (source === 'datacenter') {
      window.QZONE = { dataCenter: { get: (key) => (key === 'pwd2sig' ? sig : undefined) } };
    } else if (source === 'object') {
      window.QPHOTO = { app: { album: { recycle: { auth: { pwd2sigToken: sig } } } } };
    } else if (source === 'storage') {
      sessionStorage.setItem('photo_pwd2sig', sig);
    } else if (source === 'frame') {
      const frame = document.createElement('iframe');
      frame.src = base + '/frame?sig=' + encodeURIComponent(sig);
      document.body.appendChild(frame);
    }
  }
  document.getElementById('verify').addEventListener('click', async () => {
    const answer = await fetch(base + '/verify', {
      method: 'POST', body: new URLSearchParams({ password: document.getElementById('pwd').value }),
    }).then((r) => r.json());
    document.getElementById('msg').textContent = answer.ok ? '验证成功' : '独立密码错误';
    if (answer.ok) expose(answer.sig);
  });
})();
</script>
</body></html>`;
}

function frame(sig) {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>window.QZONE = { dataCenter: { get: (key) => (key === 'pwd2sig' ? ${JSON.stringify(sig)} : undefined) } };</script>
</body></html>`;
}

export default function register(router) {
  router.add('user.qzone.qq.com', /^\/\d+\/photo\/recycle(\/[a-z]+)?$/, (req, res, ctx) => {
    const [, uin, rest] = /^\/(\d+)\/photo\/recycle(\/[a-z]+)?$/.exec(req.path);
    const c = cfg(ctx);
    if (!signedIn(req, ctx, uin)) return send(res, 403, 'text/plain; charset=utf-8', 'fakeqq: not signed in as ' + uin);
    const query = new Map(req.query);
    if (rest === undefined) {
      const source = query.get('source') ?? c.source;
      if (!SOURCES.includes(source)) return send(res, 400, 'text/plain; charset=utf-8', 'fakeqq: unknown source ' + source);
      return send(res, 200, 'text/html; charset=utf-8', page(uin, source));
    }
    if (rest === '/verify') {
      if (req.method !== 'POST') return send(res, 405, 'text/plain; charset=utf-8', 'fakeqq: POST only');
      const password = new URLSearchParams(req.body.toString('utf8')).get('password');
      if (password !== c.password) return send(res, 200, 'application/json', JSON.stringify({ ok: false }));
      const extra = c.source === 'cookie' ? ['Set-Cookie', `pwd2sig=${c.signature}; Domain=.qq.com; Path=/`] : [];
      return send(res, 200, 'application/json', JSON.stringify({ ok: true, sig: c.signature }), extra);
    }
    if (rest === '/frame') return send(res, 200, 'text/html; charset=utf-8', frame(query.get('sig') ?? ''));
    if (rest === '/list' || rest === '/thumb') return send(res, 200, 'application/json', '{"code":0}');
    return send(res, 404, 'text/plain; charset=utf-8', 'fakeqq: no such recycle route');
  });
}
