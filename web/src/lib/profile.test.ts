import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from '@/test/fakePlatform'
import { decodeProfileBody, loadProfile, parseProfileAnswer, type LoginCredentials } from './profile'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const credentials: LoginCredentials = {
  uin: '10001',
  gTk: 5381,
  cookies: { uin: 'o0010001', skey: '@abc', p_skey: 'xyz' },
  userAgent: 'UA/1',
}
const COOKIE = 'uin=o0010001; skey=@abc; p_skey=xyz'

const VIP = 'https://h5.qzone.qq.com/proxy/domain/vip.qzone.qq.com/fcg-bin/fcg_get_vipinfo_mobile'
const USER = 'https://h5.qzone.qq.com/proxy/domain/base.qzone.qq.com/cgi-bin/user/cgi_userinfo_get_all'

type Route = { status?: number; body?: string | Uint8Array; headers?: [string, string][] }

function serve(routes: Record<string, Route>) {
  fake.http = (request) => {
    const url = new URL(request.url)
    const key = Object.keys(routes).find((prefix) => `${url.origin}${url.pathname}` === prefix)
    if (!key) throw 'address outside the allowed hosts'
    return routes[key]!
  }
}

function header(index: number, name: string) {
  return fake.httpCalls[index]!.headers?.find(([key]) => key === name)?.[1]
}

beforeEach(() => fake.reset())

describe('profile answers', () => {
  it('decodes UTF-8, and GB18030 when the bytes are not UTF-8', () => {
    expect(decodeProfileBody(new TextEncoder().encode('{"nick":"小明"}'))).toBe('{"nick":"小明"}')
    // 小明 in GB18030.
    const gb = new Uint8Array([...new TextEncoder().encode('{"nick":"'), 0xd0, 0xa1, 0xc3, 0xf7, 0x22, 0x7d])
    expect(decodeProfileBody(gb)).toBe('{"nick":"小明"}')
  })

  it('unwraps a callback call like the bare object', () => {
    const bare = '{"code":0,"data":{"nickname":"A"}}'
    expect(parseProfileAnswer(`_Callback(${bare});`)).toEqual(parseProfileAnswer(bare))
  })

  it.each([
    ['no brace', 'nothing here', '用户资料响应格式不正确'],
    ['closing brace first', '} {', '用户资料响应格式不正确'],
    ['code as text', '{"code":"0","data":{"a":1}}', 'QQ 用户资料接口返回错误'],
    ['service message', '{"code":-3000,"message":"请先登录"}', '请先登录'],
    ['empty message', '{"code":-3000,"message":""}', 'QQ 用户资料接口返回错误'],
    ['data null', '{"code":0,"data":null}', 'QQ 用户资料接口返回错误'],
    ['data zero', '{"code":0,"data":0}', 'QQ 用户资料接口返回错误'],
    ['data empty text', '{"code":0,"data":""}', 'QQ 用户资料接口返回错误'],
    ['data false', '{"code":0,"data":false}', 'QQ 用户资料接口返回错误'],
  ])('refuses an answer with %s', (_case, text, message) => {
    expect(() => parseProfileAnswer(text)).toThrow(message)
  })
})

describe('loadProfile', () => {
  it('falls back to the second service and fetches the default avatar with cookies', async () => {
    serve({
      [VIP]: { body: '{"code":-3000,"message":"未登录"}' },
      [USER]: { body: '_Callback({"code":0,"data":{"nick":"小明"}})' },
      'https://q.qlogo.cn/g': { body: 'PNG', headers: [['content-type', 'image/png']] },
    })
    const profile = await loadProfile(credentials)
    expect(profile).toEqual({ uin: '10001', nickname: '小明', avatarImage: `data:image/png;base64,${btoa('PNG')}` })

    const [first, second, avatar] = fake.httpCalls.map((call) => new URL(call.url))
    expect([...first!.searchParams]).toEqual([['get_all', '1'], ['uin', '10001'], ['g_tk', '5381']])
    expect([...second!.searchParams].map(([key]) => key)).toEqual(['uin', 'vuin', 'fupdate', 'rd', 'g_tk'])
    expect(`${avatar!.origin}${avatar!.pathname}${avatar!.search}`).toBe('https://q.qlogo.cn/g?b=qq&nk=10001&s=100')
    expect(fake.httpCalls[0]!.headers).toEqual([
      ['Accept', 'application/json, text/javascript, */*; q=0.01'],
      ['Cookie', COOKIE],
      ['Referer', 'https://user.qzone.qq.com/10001'],
      ['User-Agent', 'UA/1'],
    ])
    expect(fake.httpCalls[2]!.headers).toEqual([
      ['Cookie', COOKIE],
      ['User-Agent', 'UA/1'],
    ])
  })

  it('reads a GB18030 nickname', async () => {
    const body = new Uint8Array([
      ...new TextEncoder().encode('{"code":0,"data":{"nickname":"'),
      0xd0, 0xa1, 0xc3, 0xf7,
      ...new TextEncoder().encode('","avatar":"https://q.qlogo.cn/x"}}'),
    ])
    serve({ [VIP]: { body }, 'https://q.qlogo.cn/x': { status: 404 } })
    expect(await loadProfile(credentials)).toEqual({ uin: '10001', nickname: '小明' })
  })

  it('fails with the second failure when both services fail', async () => {
    serve({ [VIP]: { status: 403 }, [USER]: { status: 403 } })
    await expect(loadProfile(credentials)).rejects.toThrow('HTTP 403')
    expect(fake.httpCalls).toHaveLength(2)
  })

  it.each([
    [{ nickname: '', nick: 'B' }, ''],
    [{ nickname: null, nick: 'B' }, 'B'],
    [{ name: 12345 }, '12345'],
    [{ other: 1 }, 'QQ 用户'],
  ])('takes the nickname of %j as %j', async (data, nickname) => {
    serve({ [VIP]: { body: JSON.stringify({ code: 0, data }) }, 'https://q.qlogo.cn/g': { status: 404 } })
    expect((await loadProfile(credentials)).nickname).toBe(nickname)
  })

  it('keeps the session cookies from an avatar on another host', async () => {
    serve({
      [VIP]: { body: '{"code":0,"data":{"nickname":"A","face":"https://qlogo4.store.qq.com/qzone/10001/100"}}' },
      'https://qlogo4.store.qq.com/qzone/10001/100': { body: 'JPG' },
    })
    const profile = await loadProfile(credentials)
    expect(profile.avatarImage).toBe(`data:image/jpeg;base64,${btoa('JPG')}`)
    expect(header(1, 'Cookie')).toBeUndefined()
    expect(header(1, 'User-Agent')).toBe('UA/1')
  })

  it('loads without a picture when the avatar host is refused', async () => {
    serve({ [VIP]: { body: '{"code":0,"data":{"nickname":"A","avatar":"https://evil.example/a.png"}}' } })
    expect(await loadProfile(credentials)).toEqual({ uin: '10001', nickname: 'A' })
  })
})
