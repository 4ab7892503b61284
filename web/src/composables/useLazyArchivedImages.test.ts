import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { effectScope } from 'vue'
import { fake } from '@/test/fakePlatform'
import { FakeIntersectionObserver } from '@/test/fakeIntersectionObserver'
import { deferred } from '@/test/deferred'
import { UNDISPLAYABLE_PICTURE, useLazyArchivedImages } from './useLazyArchivedImages'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const A = 'https://a1.qpic.cn/a.jpg'
const B = 'https://a1.qpic.cn/b.jpg'
const PNG = { headers: [['Content-Type', 'image/png']] as [string, string][], body: new Uint8Array([137, 80, 78, 71]) }
// QQ's picture for a deleted original.
const GONE = new Uint8Array(1547)
GONE.set([71, 73, 70, 56, 55, 97, 98, 0, 98, 0])

let root: HTMLElement
let shell: HTMLElement
let scope: ReturnType<typeof effectScope>

function start() {
  scope = effectScope()
  return scope.run(() =>
    useLazyArchivedImages({
      root: () => root,
      attribute: 'data-archive-image',
      margin: 240,
      localFailureWarning: '本地图片归档加载失败，改用原始地址',
      failureLogLine: '归档图片加载失败',
    }),
  )!
}

let warn: ReturnType<typeof vi.spyOn>
let error: ReturnType<typeof vi.spyOn>
let revoked: string[]

beforeEach(() => {
  fake.reset()
  FakeIntersectionObserver.reset()
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  shell = document.createElement('div')
  shell.className = 'app-shell'
  root = document.createElement('div')
  shell.append(root)
  document.body.append(shell)
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
  revoked = []
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void revoked.push(url))
})

afterEach(() => {
  scope?.stop()
  shell.remove()
  vi.unstubAllGlobals()
})

describe('loading one picture', () => {
  it('shows the archived copy from disk and asks QQ for nothing', async () => {
    fake.answer('load_archived_image', '/data/images/12345/7-1.png')
    const pictures = start()
    const load = pictures.loadPicture(A, 7, 1)
    expect(pictures.loading.has(A)).toBe(true)
    await load
    expect(fake.calls).toEqual([{ name: 'load_archived_image', args: { id: 7, pictureIndex: 1 } }])
    expect(pictures.displayed.get(A)).toBe(`asset://localhost/${encodeURIComponent('/data/images/12345/7-1.png')}`)
    expect(pictures.loading.has(A)).toBe(false)
    expect(fake.httpCalls).toEqual([])
  })

  it('falls back to QQ when the archived copy cannot be had, with a console warning', async () => {
    fake.answer('load_archived_image', new Error('QQ 返回了图片不存在占位图'))
    fake.http = () => PNG
    const pictures = start()
    await pictures.loadPicture(A, 7, 0)
    expect(pictures.displayed.get(A)).toMatch(/^blob:/)
    expect(fake.httpCalls.map((call) => call.url)).toEqual([A])
    expect(warn).toHaveBeenCalledWith('本地图片归档加载失败，改用原始地址', 'QQ 返回了图片不存在占位图')
    expect(pictures.errors.size).toBe(0)
  })

  it.each([
    ['QQ answers its deleted-picture placeholder', () => ({ headers: [['Content-Type', 'image/gif']], body: GONE }), 'Error: QQ 原图已不存在'],
    ['the shell cannot reach the host', () => { throw 'http.fetch: url not allowed' }, 'http.fetch: url not allowed'],
  ])('keeps the failure text when %s too', async (_case, answer, text) => {
    fake.answer('load_archived_image', new Error('所有 QQ 图片地址均加载失败：HTTP 404'))
    fake.http = answer as never
    const pictures = start()
    await pictures.loadPicture(A, 7, 0)
    expect(pictures.displayed.has(A)).toBe(false)
    expect(pictures.errors.get(A)).toBe(text)
    expect(pictures.loading.has(A)).toBe(false)
    expect(error).toHaveBeenCalledWith('归档图片加载失败', expect.anything())
  })

  it('never looks up a video cover on disk', async () => {
    fake.http = () => PNG
    const pictures = start()
    await pictures.loadPicture(A)
    await pictures.loadPicture(B, 7)
    expect(fake.calls).toEqual([])
    expect(fake.httpCalls.map((call) => call.url)).toEqual([A, B])
  })

  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'data:image/png;base64,AAAA'])(
    'never fetches the stored address %s',
    async (address) => {
      fake.answer('load_archived_image', new Error('该图片没有保存可用的 QQ 地址'))
      const pictures = start()
      await pictures.loadPicture(address, 7, 0)
      expect(fake.httpCalls).toEqual([])
      expect(pictures.displayed.has(address)).toBe(false)
      expect(pictures.errors.get(address)).toBe('Error: 不支持的图片地址')
    },
  )

  it('shares one load between placeholders of the same address and does not load a shown one again', async () => {
    const answer = deferred<string>()
    fake.answer('load_archived_image', () => answer.promise)
    const pictures = start()
    const first = pictures.loadPicture(A, 7, 0)
    await pictures.loadPicture(A, 9, 2)
    answer.resolve('/p/7-0.jpg')
    await first
    await pictures.loadPicture(A, 7, 0)
    expect(fake.names()).toEqual(['load_archived_image'])
  })
})

describe('pictures the web view cannot display', () => {
  it('replaces a local copy by QQ once, then gives up with its own text', async () => {
    fake.answer('load_archived_image', '/p/7-0.jpg')
    fake.http = () => PNG
    const pictures = start()
    await pictures.loadPicture(A, 7, 0)
    await pictures.retryRemotePicture(A)
    const remote = pictures.displayed.get(A)!
    expect(remote).toMatch(/^blob:/)
    expect(pictures.remoteFallback.has(A)).toBe(true)
    await pictures.retryRemotePicture(A)
    expect(revoked).toEqual([remote])
    expect(pictures.displayed.has(A)).toBe(false)
    expect(pictures.errors.get(A)).toBe(UNDISPLAYABLE_PICTURE)
    expect(fake.httpCalls).toHaveLength(1)

    // The user's retry starts again from the archived copy.
    await pictures.loadPicture(A, 7, 0)
    expect(fake.names()).toEqual(['load_archived_image', 'load_archived_image'])
    expect(pictures.remoteFallback.has(A)).toBe(false)
    expect(pictures.errors.has(A)).toBe(false)
  })
})

describe('observing placeholders', () => {
  function placeholder(address: string | null, id?: string, index?: string) {
    const element = document.createElement('div')
    if (address !== null) element.setAttribute('data-archive-image', address)
    if (id !== undefined) element.setAttribute('data-dynamic-id', id)
    if (index !== undefined) element.setAttribute('data-picture-index', index)
    root.append(element)
    return element
  }

  it('watches the placeholders of its root against the shell, and loads each once when it comes near', async () => {
    fake.answer('load_archived_image', '/p/7-1.jpg')
    fake.http = () => PNG
    const post = placeholder(A, '7', '1')
    const cover = placeholder(B)
    placeholder(null)
    const elsewhere = document.createElement('div')
    elsewhere.setAttribute('data-archive-image', 'https://a1.qpic.cn/x.jpg')
    shell.append(elsewhere)

    const pictures = start()
    pictures.observePictures()
    const observer = FakeIntersectionObserver.latest()!
    expect(observer.options).toEqual({ root: shell, rootMargin: '240px 0px' })
    expect([...observer.watched]).toEqual([post, cover])

    FakeIntersectionObserver.show(post, cover)
    await flushPromises()
    expect(fake.calls).toEqual([{ name: 'load_archived_image', args: { id: 7, pictureIndex: 1 } }])
    expect(fake.httpCalls.map((call) => call.url)).toEqual([B])
    expect(observer.watched.size).toBe(0)

    // A new call replaces the observer; nothing already loaded loads again.
    pictures.observePictures()
    expect(observer.connected).toBe(false)
    FakeIntersectionObserver.show(post, cover)
    await flushPromises()
    expect(fake.calls).toHaveLength(1)
    expect(fake.httpCalls).toHaveLength(1)
  })

  it.each([
    ['a missing index', '7', undefined],
    ['an empty id', '', '0'],
    ['a non-numeric index', '7', 'x'],
  ])('treats %s as absent and asks QQ directly', async (_case, id, index) => {
    fake.http = () => PNG
    const element = placeholder(A, id, index)
    const pictures = start()
    pictures.observePictures()
    FakeIntersectionObserver.show(element)
    await flushPromises()
    expect(fake.calls).toEqual([])
    expect(pictures.displayed.get(A)).toMatch(/^blob:/)
  })
})

describe('resetting and leaving', () => {
  it('reset releases object URLs, forgets everything and stops observing', async () => {
    fake.http = () => PNG
    fake.answer('load_archived_image', '/p/1.jpg')
    const pictures = start()
    await pictures.loadPicture(A)
    await pictures.loadPicture(B, 1, 0)
    pictures.observePictures()
    const blob = pictures.displayed.get(A)!
    pictures.resetPictures()
    expect(revoked).toEqual([blob])
    expect(pictures.displayed.size).toBe(0)
    expect(FakeIntersectionObserver.latest()!.connected).toBe(false)
  })

  it('a load that ends after a reset is still recorded, unless a newer one got there first', async () => {
    const slow = deferred<string>()
    fake.answer('load_archived_image', () => slow.promise, '/p/new.jpg')
    const pictures = start()
    const old = pictures.loadPicture(A, 7, 0)
    pictures.resetPictures()
    expect(pictures.loading.has(A)).toBe(false)
    await pictures.loadPicture(A, 7, 0)
    slow.resolve('/p/old.jpg')
    await old
    expect(pictures.displayed.get(A)).toBe(`asset://localhost/${encodeURIComponent('/p/new.jpg')}`)
  })

  it('a load that ends after the view has gone releases its object URL and changes nothing', async () => {
    const slow = deferred<typeof PNG>()
    fake.http = () => slow.promise
    const created = vi.spyOn(URL, 'createObjectURL')
    const pictures = start()
    const load = pictures.loadPicture(A)
    scope.stop()
    slow.resolve(PNG)
    await load
    const late = created.mock.results[0]!.value as string
    expect(revoked).toEqual([late])
    expect(pictures.displayed.size).toBe(0)
    expect(pictures.errors.size).toBe(0)
    // And it starts nothing new.
    await pictures.loadPicture(B)
    expect(fake.httpCalls).toHaveLength(1)
  })
})
