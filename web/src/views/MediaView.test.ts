import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import Select from 'primevue/select'
import { fake } from '@/test/fakePlatform'
import { FakeIntersectionObserver } from '@/test/fakeIntersectionObserver'
import { deferred } from '@/test/deferred'
import { buttonByText, find, mountWith } from '@/test/mountWith'
import type { ArchivePost } from '@/lib/archives'
import type { ArchiveMediaItem } from '@/lib/media'
import MediaView from './MediaView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const Y2023 = 1688169600 // 2023-07-01 08:00 in Shanghai
const Y2024 = 1719792000 // 2024-07-01 08:00 in Shanghai
const yearOf = (seconds: number) => new Date(seconds * 1000).getFullYear()

const photo = (id: number, index = 0, publishedAt = Y2024 + id, extra: Partial<ArchiveMediaItem> = {}): ArchiveMediaItem => ({
  key: `${id}-photo-${index}`,
  dynamicId: id,
  mediaType: 'photo',
  pictureIndex: index,
  url: `https://a1.qpic.cn/p/${id}-${index}`,
  coverUrl: null,
  publishedAt,
  authorUin: '10001',
  authorName: '小明',
  content: `动态 ${id}`,
  ...extra,
})
const video = (id: number, coverUrl: string | null, publishedAt = Y2024 + id): ArchiveMediaItem => ({
  ...photo(id, 0, publishedAt),
  key: `${id}-video`,
  mediaType: 'video',
  pictureIndex: null,
  url: `https://photovideo.photo.qq.com/v/${id}.mp4`,
  coverUrl,
})

const post = (id: number, extra: Partial<ArchivePost> = {}): ArchivePost => ({
  id,
  publishedAt: Y2024 + id,
  content: `动态 ${id}`,
  authorUin: '10001',
  authorName: '小明',
  pictureUrls: [],
  videoUrl: null,
  videoCoverUrl: null,
  likeCount: 3,
  commentCount: 1,
  comments: [],
  ...extra,
})

// The timeline behind the fake command pages and filters as the back end does.
let timeline: ArchiveMediaItem[]
function serveTimeline() {
  fake.commands.set('list_archived_media', ({ limit, offset, year }) => {
    const chosen = year === undefined ? timeline : timeline.filter((item) => yearOf(item.publishedAt!) === year)
    const years = [...new Set(timeline.map((item) => yearOf(item.publishedAt!)))].sort((a, b) => b - a)
    const from = Math.min(offset as number, chosen.length)
    return { items: chosen.slice(from, from + (limit as number)), total: chosen.length, years }
  })
}

let wrapper: VueWrapper | undefined
let shell: HTMLElement

async function mountView() {
  const mounted = await mountWith(MediaView, { path: '/media', attachTo: shell })
  wrapper = mounted.wrapper
  await flushPromises()
  return wrapper
}

// The wall measures the page's width; jsdom lays nothing out, so the tests give the width.
let pageWidth: number
let mobile: boolean
class FakeResizeObserver {
  static watching = new Set<FakeResizeObserver>()
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe() {
    FakeResizeObserver.watching.add(this)
  }
  unobserve() {}
  disconnect() {
    FakeResizeObserver.watching.delete(this)
  }
  static async resize(width: number, onMobile = false) {
    pageWidth = width
    mobile = onMobile
    for (const observer of FakeResizeObserver.watching) observer.callback([], observer as unknown as ResizeObserver)
    await flushPromises()
  }
}

const columns = () => wrapper!.findAll('.media-column').map((column) => column.findAll('.media-tile'))
/** The tiles in reading order: across the first row, then across the next. */
const tiles = () => {
  const stacks = columns()
  const rows = Math.max(0, ...stacks.map((stack) => stack.length))
  return Array.from({ length: rows }, (_, row) => stacks.map((stack) => stack[row])).flat().filter((tile) => tile !== undefined)
}
const textOf = (tile: { find: (css: string) => { text: () => string } }) => tile.find('.media-tile-text').text()
const listCalls = () => fake.calls.filter((call) => call.name === 'list_archived_media').map((call) => call.args)
const sentinelText = () => wrapper!.find('.media-load-sentinel').text()
const showSentinel = async () => {
  FakeIntersectionObserver.show(find('.media-load-sentinel')!)
  await flushPromises()
}
const chooseYear = async (year: number) => {
  wrapper!.findComponent(Select).vm.$emit('update:modelValue', year)
  await flushPromises()
}

/** Holds every list answer until the test releases it; answers the releases by the year asked. */
function holdAnswersByYear() {
  const answers = new Map<unknown, ReturnType<typeof deferred<unknown>>>()
  const real = fake.commands.get('list_archived_media')!
  fake.commands.set('list_archived_media', async (args) => {
    const answer = deferred<unknown>()
    answers.set(args.year, answer)
    await answer.promise
    return real(args)
  })
  return answers
}

beforeEach(() => {
  fake.reset()
  FakeIntersectionObserver.reset()
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  shell = document.createElement('div')
  shell.className = 'app-shell'
  document.body.append(shell)
  pageWidth = 1006
  mobile = false
  FakeResizeObserver.watching.clear()
  vi.stubGlobal('ResizeObserver', FakeResizeObserver)
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('media-page') ? pageWidth : 0
  })
  vi.stubGlobal('matchMedia', (query: string) => ({
    get matches() {
      return query === '(max-width: 767px)' && mobile
    },
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  }))
  timeline = [photo(1, 0, Y2023), photo(1, 1, Y2023), video(2, 'https://a1.qpic.cn/cover/2', Y2023), photo(3)]
  serveTimeline()
  fake.commands.set('load_archived_image', ({ id, pictureIndex }) => `/data/images/${id}-${pictureIndex}.png`)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('paging and years', () => {
  it('loads 60 at a time as the sentinel comes near, then reports the end', async () => {
    timeline = Array.from({ length: 150 }, (_, i) => photo(i + 1))
    const view = await mountView()
    expect(tiles()).toHaveLength(60)
    expect(view.find('.media-count').text()).toBe('共 150 项')
    expect(sentinelText()).toBe('加载更多')
    // The sentinel is watched with the shell as the scrolled area, 500px beyond it each way.
    const watcher = FakeIntersectionObserver.instances.find((o) => o.watched.has(find('.media-load-sentinel')!))!
    expect(watcher.options).toMatchObject({ root: shell, rootMargin: '500px 0px' })

    await showSentinel()
    expect(tiles()).toHaveLength(120)
    buttonByText('加载更多')!.click()
    await flushPromises()
    expect(tiles()).toHaveLength(150)
    expect(sentinelText()).toBe('已经到底了')
    await showSentinel()
    expect(listCalls()).toEqual([
      { limit: 60, offset: 0 },
      { limit: 60, offset: 60 },
      { limit: 60, offset: 120 },
    ])
    expect(tiles().map(textOf)).toEqual(Array.from({ length: 150 }, (_, i) => `动态 ${i + 1}`))
  })

  it('drops a next load asked for while one runs', async () => {
    timeline = Array.from({ length: 130 }, (_, i) => photo(i + 1))
    await mountView()
    const answer = deferred<unknown>()
    const real = fake.commands.get('list_archived_media')!
    fake.commands.set('list_archived_media', async (args) => (await answer.promise, real(args)))
    FakeIntersectionObserver.show(find('.media-load-sentinel')!)
    await flushPromises()
    expect(wrapper!.find('.media-load-sentinel .pi-spinner').exists()).toBe(true)
    await showSentinel()
    answer.resolve(undefined)
    await flushPromises()
    expect(listCalls()).toEqual([
      { limit: 60, offset: 0 },
      { limit: 60, offset: 60 },
    ])
    expect(tiles()).toHaveLength(120)
  })

  it('offers the years newest first and narrows to one, starting again from offset 0', async () => {
    const view = await mountView()
    expect(view.findComponent(Select).props('options')).toEqual([
      { label: '全部年份', value: 0 },
      { label: '2024 年', value: 2024 },
      { label: '2023 年', value: 2023 },
    ])
    await chooseYear(2023)
    expect(listCalls().at(-1)).toEqual({ limit: 60, offset: 0, year: 2023 })
    expect(tiles().map((tile) => tile.find('.media-tile-year').text())).toEqual(['2023', '2023', '2023'])
    expect(view.find('.media-count').text()).toBe('共 3 项')
    await chooseYear(0)
    expect(listCalls().at(-1)).toEqual({ limit: 60, offset: 0 })
    expect(tiles()).toHaveLength(4)

    await chooseYear(2019)
    expect(view.find('.media-empty').text()).toBe('暂无媒体内容2019 年没有归档照片或视频')
  })

  it('shows the answer of the newest year when an older one arrives late', async () => {
    await mountView()
    const answers = holdAnswersByYear()
    await chooseYear(2023)
    await chooseYear(2024)
    answers.get(2024)!.resolve(undefined)
    await flushPromises()
    answers.get(2023)!.resolve(undefined)
    await flushPromises()
    expect(tiles().map(textOf)).toEqual(['动态 3'])
    expect(wrapper!.find('.media-count').text()).toBe('共 1 项')
    expect(wrapper!.find('.media-load-sentinel').text()).toBe('已经到底了')
  })

  it('a year answered after a newer one was chosen leaves the newer load running', async () => {
    timeline = Array.from({ length: 130 }, (_, i) => photo(i + 1))
    await mountView()
    const answers = holdAnswersByYear()
    await chooseYear(2023)
    await chooseYear(2024)
    answers.get(2023)!.resolve(undefined)
    await flushPromises()
    expect(wrapper!.find('.media-load-sentinel .pi-spinner').exists()).toBe(true)
    await showSentinel()
    expect(listCalls().slice(1)).toEqual([
      { limit: 60, offset: 0, year: 2023 },
      { limit: 60, offset: 0, year: 2024 },
    ])
    answers.get(2024)!.resolve(undefined)
    await flushPromises()
    expect(tiles()).toHaveLength(60)
  })

  it('logged out: the failure and the empty card; a failing next page keeps what is shown', async () => {
    fake.answer('list_archived_media', new Error('尚未登录 QQ 空间'))
    const view = await mountView()
    expect(view.find('.archive-error').text()).toBe('读取媒体失败：尚未登录 QQ 空间')
    expect(view.find('.media-empty').text()).toBe('暂无媒体内容完成动态归档后，照片和视频会显示在这里')

    timeline = Array.from({ length: 70 }, (_, i) => photo(i + 1))
    serveTimeline()
    await chooseYear(0)
    expect(view.find('.archive-error').exists()).toBe(false)
    fake.answer('list_archived_media', new Error('查询媒体归档失败：disk I/O error'))
    await showSentinel()
    expect(view.find('.archive-error').text()).toBe('读取媒体失败：查询媒体归档失败：disk I/O error')
    expect(tiles()).toHaveLength(60)
  })
})

describe('wall', () => {
  it('has as many columns of at least 190px as fit, 14px apart, at most five; two on the mobile layout', async () => {
    timeline = Array.from({ length: 12 }, (_, i) => photo(i + 1))
    await mountView()
    const cases: [number, boolean, number][] = [
      [1006, false, 5],
      [1005, false, 4],
      [394, false, 2],
      [393, false, 1],
      [100, false, 1],
      [2400, false, 5],
      [700, true, 2],
      [300, true, 2],
    ]
    for (const [width, onMobile, expected] of cases) {
      await FakeResizeObserver.resize(width, onMobile)
      expect([width, onMobile, columns().length]).toEqual([width, onMobile, expected])
    }
  })

  it('reads across the rows, and the next page leaves every tile shown in its column', async () => {
    timeline = Array.from({ length: 130 }, (_, i) => photo(i + 1))
    await mountView()
    expect(columns().map((stack) => stack.slice(0, 2).map(textOf))).toEqual([
      ['动态 1', '动态 6'],
      ['动态 2', '动态 7'],
      ['动态 3', '动态 8'],
      ['动态 4', '动态 9'],
      ['动态 5', '动态 10'],
    ])
    const before = columns().map((stack) => stack.map((tile) => tile.element))
    await showSentinel()
    const after = columns().map((stack) => stack.map((tile) => tile.element))
    expect(after.map((stack) => stack.length)).toEqual([24, 24, 24, 24, 24])
    before.forEach((stack, column) => expect(after[column]!.slice(0, stack.length)).toEqual(stack))
    expect(tiles().map(textOf)).toEqual(Array.from({ length: 120 }, (_, i) => `动态 ${i + 1}`))
  })

  it('deals the tiles out again when the width changes, and watches their pictures anew', async () => {
    timeline = Array.from({ length: 7 }, (_, i) => photo(i + 1))
    await mountView()
    await FakeResizeObserver.resize(394)
    expect(columns().map((stack) => stack.map(textOf))).toEqual([
      ['动态 1', '动态 3', '动态 5', '动态 7'],
      ['动态 2', '动态 4', '动态 6'],
    ])
    FakeIntersectionObserver.show(...document.querySelectorAll('.media-tile-visual'))
    await flushPromises()
    expect(fake.calls.filter((c) => c.name === 'load_archived_image')).toHaveLength(7)
  })

  it('Tab and Shift+Tab follow the reading order; at the wall\'s end the step is the browser\'s', async () => {
    timeline = Array.from({ length: 7 }, (_, i) => photo(i + 1))
    await mountView()
    // The web view names Shift+Tab's key "Unidentified" (the toolkit's left tab); its code is Tab.
    const press = (tile: Element, shiftKey = false) => {
      const key = shiftKey ? 'Unidentified' : 'Tab'
      const event = new KeyboardEvent('keydown', { key, code: 'Tab', shiftKey, bubbles: true, cancelable: true })
      tile.dispatchEvent(event)
      return event.defaultPrevented
    }
    const shown = tiles().map((tile) => tile.element as HTMLElement)
    const focused = () => shown.indexOf(document.activeElement as HTMLElement) + 1
    shown[0]!.focus()
    const walk = [focused()]
    for (let step = 0; step < 6; step++) {
      press(document.activeElement!)
      walk.push(focused())
    }
    expect(walk).toEqual([1, 2, 3, 4, 5, 6, 7])
    expect(press(document.activeElement!, true)).toBe(true)
    expect(focused()).toBe(6)
    // Entry 7 is read last but stands second in the page: leaving the wall starts from its last
    // element in page order, entry 5.
    shown[6]!.focus()
    expect(press(shown[6]!)).toBe(false)
    expect(focused()).toBe(5)
    shown[0]!.focus()
    expect(press(shown[0]!, true)).toBe(false)
    expect(focused()).toBe(1)
  })
})

describe('tiles', () => {
  it('carry the lazy-picture attributes; a video without cover is never loaded', async () => {
    timeline = [photo(1, 2, Y2023, { authorName: null, content: null }), video(2, null), video(3, 'https://a1.qpic.cn/cover/3')]
    fake.commands.set('load_archived_image', () => new Promise(() => undefined))
    await mountView()
    const visuals = [...document.querySelectorAll<HTMLElement>('.media-tile-visual')]
    expect(visuals.map((v) => ({ ...v.dataset }))).toEqual([
      { mediaImage: 'https://a1.qpic.cn/p/1-2', dynamicId: '1', pictureIndex: '2' },
      {},
      { mediaImage: 'https://a1.qpic.cn/cover/3' },
    ])
    expect(tiles().map((tile) => tile.find('.media-tile-placeholder small').text())).toEqual(['照片', '视频', '视频'])
    expect(tiles().map((tile) => tile.find('.media-tile-play').exists())).toEqual([false, true, true])
    expect(tiles()[0]!.find('.media-tile-meta').text()).toBe('QQ 用户2023年7月1日 08:00')
    expect(tiles()[0]!.find('.media-tile-text').exists()).toBe(false)

    FakeIntersectionObserver.show(...visuals)
    await flushPromises()
    expect(fake.calls.filter((c) => c.name === 'load_archived_image').map((c) => c.args)).toEqual([{ id: 1, pictureIndex: 2 }])
    expect(tiles()[0]!.find('.media-tile-placeholder small').text()).toBe('正在尝试多个图片地址')
  })

  it('a tile of unknown time shows no year badge', async () => {
    timeline = [photo(1, 0, 0), photo(2)]
    await mountView()
    expect(tiles().map((tile) => tile.find('.media-tile-year').exists())).toEqual([false, true])
    expect(tiles()[0]!.find('.media-tile-meta small').text()).toBe('时间未知')
  })

  it('shows the cached picture; a failed photo offers a retry that does not open the post', async () => {
    timeline = [photo(1), photo(2)]
    fake.commands.set('load_archived_image', ({ id }) => {
      if (id === 2) throw '所有 QQ 图片地址均加载失败：HTTP 404'
      return '/data/images/1-0.png'
    })
    fake.http = () => ({ status: 404 })
    await mountView()
    FakeIntersectionObserver.show(...document.querySelectorAll('.media-tile-visual'))
    await flushPromises()
    expect(tiles()[0]!.find('img').attributes('src')).toBe(`asset://localhost/${encodeURIComponent('/data/images/1-0.png')}`)
    const retry = tiles()[1]!.find('.media-tile-retry')
    expect(retry.text()).toBe('加载失败，重试')
    fake.commands.set('load_archived_image', () => '/data/images/2-0.png')
    await retry.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(tiles()[1]!.find('img').exists()).toBe(true)
    expect(fake.names()).not.toContain('get_archived_feed')
  })
})

describe('post dialog', () => {
  const open = async (index: number) => {
    await tiles()[index]!.trigger('click')
    await flushPromises()
  }
  const dialog = () => find('.media-detail-dialog')

  it('spins while the post and its pictures load, then shows text, pictures, counts and comments', async () => {
    const feed = deferred<ArchivePost>()
    const picture = deferred<string>()
    fake.commands.set('get_archived_feed', () => feed.promise)
    await mountView()
    fake.commands.set('load_archived_image', ({ pictureIndex }) => (pictureIndex === 0 ? picture.promise : Promise.reject('图片坏了')))
    fake.http = () => ({ status: 404 })
    await open(0)
    expect(fake.calls.at(-1)).toEqual({ name: 'get_archived_feed', args: { id: 1 } })
    expect(dialog()!.textContent).toContain('正在读取原始动态…')

    feed.resolve(
      post(1, {
        content: '春天@{uin:20001,nick:阿青}',
        pictureUrls: ['https://a1.qpic.cn/p/1-0', 'https://a1.qpic.cn/p/1-1'],
        comments: [
          { uin: '20001', nickname: '阿青', content: '好看', createdAt: Y2024, replies: [{ uin: '10001', nickname: null, content: '谢谢' }] },
        ],
      }),
    )
    await flushPromises()
    expect(dialog()!.textContent).toContain('正在读取原始动态…')
    picture.resolve('/data/images/1-0.png')
    await flushPromises()
    const text = dialog()!.textContent ?? ''
    expect(text).not.toContain('正在读取原始动态…')
    expect(find('.media-detail .archive-author-text')!.textContent).toBe(`小明QQ 10001 · 2024年7月1日 08:00`)
    expect(find('.media-detail .archive-content')!.textContent).toBe('春天@阿青')
    expect(document.querySelectorAll('.media-detail-picture')).toHaveLength(1)
    expect(find('.media-detail-placeholder')!.textContent).toBe('加载失败，重试')
    expect(find('.media-detail .archive-facts')!.textContent).toBe('3 个赞1 条评论')
    expect(find('.media-comment-text')!.textContent).toBe('阿青好看')
    expect(find('.media-reply')!.textContent).toBe('QQ 用户谢谢')
  })

  it('closes on a failed read and reports it in the view', async () => {
    fake.answer('get_archived_feed', new Error('原始动态不存在或已删除'))
    await mountView()
    await open(0)
    expect(wrapper!.find('.archive-error').text()).toBe('读取原始动态失败：原始动态不存在或已删除')
    expect(dialog()).toBeNull()
  })

  it('stamps the avatars once per opening', async () => {
    fake.answer('get_archived_feed', post(1), post(3))
    const now = vi.spyOn(Date, 'now').mockReturnValue(1000)
    await mountView()
    await open(0)
    const avatar = () => find<HTMLImageElement>('.media-detail .archive-avatar img')!.getAttribute('src')
    expect(avatar()).toBe('https://qlogo4.store.qq.com/qzone/10001/10001/50?1000')
    now.mockReturnValue(2000)
    wrapper!.vm.$forceUpdate()
    await flushPromises()
    expect(avatar()).toBe('https://qlogo4.store.qq.com/qzone/10001/10001/50?1000')
    await open(3)
    expect(avatar()).toBe('https://qlogo4.store.qq.com/qzone/10001/10001/50?2000')
  })

  it('plays the video only after a click on the cover, and reports a failure there', async () => {
    const withVideo = post(2, { videoUrl: 'https://photovideo.photo.qq.com/v/2.mp4', videoCoverUrl: null })
    fake.answer('get_archived_feed', withVideo)
    fake.answer('load_archived_video', new Error('该归档没有可用的视频地址'), '/cache/videos/10001-2.mp4')
    await mountView()
    await open(2)
    expect(fake.names()).not.toContain('load_archived_video')
    const cover = () => find('.media-detail .archive-video-cover')!
    expect(cover().textContent).toBe('点击播放视频视频将在点击后下载')
    cover().click()
    await flushPromises()
    expect(cover().textContent).toBe('点击播放视频视频加载失败：该归档没有可用的视频地址')
    cover().click()
    await flushPromises()
    const player = find<HTMLVideoElement>('.media-detail video')!
    expect(player.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent('/cache/videos/10001-2.mp4')}`)
    expect([player.controls, player.autoplay, player.hasAttribute('playsinline')]).toEqual([true, true, true])
  })

  it('drops a video answer that arrives after another post was opened', async () => {
    const withVideo = post(2, { videoUrl: 'https://photovideo.photo.qq.com/v/2.mp4' })
    fake.answer('get_archived_feed', withVideo, withVideo)
    const answer = deferred<string>()
    fake.commands.set('load_archived_video', () => answer.promise)
    await mountView()
    await open(2)
    find('.media-detail .archive-video-cover')!.click()
    await flushPromises()
    expect(find('.media-detail .archive-video-cover')!.textContent).toContain('正在加载视频…')
    await open(1)
    answer.resolve('/cache/videos/10001-2.mp4')
    await flushPromises()
    expect(find('.media-detail video')).toBeNull()
    expect(find('.media-detail .archive-video-cover')!.textContent).toBe('点击播放视频视频将在点击后下载')
  })
})
