import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { FakeIntersectionObserver } from '@/test/fakeIntersectionObserver'
import { deferred } from '@/test/deferred'
import { buttonByText, find, mountWith, pageText } from '@/test/mountWith'
import { useAuthStore } from '@/stores/auth'
import type { ArchivePost } from '@/lib/archives'
import ArchivesView from './ArchivesView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))
// A page of twenty full cards takes seconds to mount on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const post = (id: number, extra: Partial<ArchivePost> = {}): ArchivePost => ({
  id,
  cellId: `cell${id}`,
  publishedAt: 1714716300 + id,
  content: `动态 ${id}`,
  authorUin: '10001',
  authorName: '小明',
  pictureUrls: [],
  videoUrl: null,
  videoCoverUrl: null,
  likeCount: 0,
  commentCount: 0,
  likes: [],
  comments: [],
  ...extra,
})

// A small archive behind the fake commands, so paging, counting and deleting agree.
let archive: Record<string, ArchivePost[]>

function serveArchive() {
  fake.commands.set('list_archived_feeds', ({ limit, offset, category }) =>
    archive[category as string]!.slice(offset as number, (offset as number) + (limit as number)),
  )
  fake.commands.set('count_archived_feeds', ({ category }) => archive[category as string]!.length)
  fake.commands.set('delete_archived_feeds', ({ ids }) => {
    const doomed = ids as number[]
    for (const key of Object.keys(archive)) archive[key] = archive[key]!.filter((p) => !doomed.includes(p.id))
    return doomed.length
  })
  fake.commands.set('clear_archived_feeds', () => {
    const count = Object.values(archive).flat().length
    for (const key of Object.keys(archive)) archive[key] = []
    return count
  })
}

let wrapper: VueWrapper | undefined
let shell: HTMLElement

async function mountView(loggedIn = true) {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (loggedIn) {
    const auth = useAuthStore()
    auth.status = 'success'
    auth.user = { uin: '10001', nickname: '小明' }
  }
  const mounted = await mountWith(ArchivesView, { path: '/archives', pinia, attachTo: shell })
  wrapper = mounted.wrapper
  await flushPromises()
  return wrapper
}

const cards = () => wrapper!.findAll('.archive-card')
const contents = () => wrapper!.findAll('.archive-content').map((node) => node.text())
const listCalls = () => fake.calls.filter((call) => call.name === 'list_archived_feeds').map((call) => call.args)
const errorLine = () => wrapper!.find('.archive-error').text()

async function click(text: string) {
  const button = buttonByText(text)
  if (!button) throw new Error(`no button ${text}`)
  button.click()
  await flushPromises()
}

async function typeSearch(text: string) {
  await wrapper!.find('.archive-search input').setValue(text)
}

beforeEach(() => {
  fake.reset()
  FakeIntersectionObserver.reset()
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  shell = document.createElement('div')
  shell.className = 'app-shell'
  document.body.append(shell)
  archive = { self: [post(1), post(2)], other: [post(11, { authorName: '阿青', authorUin: '20002' })], guestbook: [] }
  serveArchive()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
})

describe('loading', () => {
  it('logged out: the empty state and no command', async () => {
    const view = await mountView(false)
    expect(fake.calls).toEqual([])
    expect(view.find('.archive-empty').text()).toBe('暂无本人动态请先前往任务页执行归档。')
    expect(view.find('.archive-empty .empty-icon i').classes()).toEqual(['pi', 'pi-folder'])
    expect(view.find('.archive-header p').text()).toBe('本人动态共 0 条，可搜索或批量管理。')
  })

  it('shows that it is loading, not that nothing is archived, until the first list arrives', async () => {
    const slow = deferred<ArchivePost[]>()
    fake.answer('list_archived_feeds', () => slow.promise)
    const view = await mountView()
    expect(view.find('.archive-empty').exists()).toBe(false)
    expect(view.find('.archive-loading').text()).toBe('正在读取归档内容…')
    slow.resolve([])
    await flushPromises()
    expect(view.find('.archive-loading').exists()).toBe(false)
    expect(view.find('.archive-empty').text()).toBe('暂无本人动态请先前往任务页执行归档。')
  })

  it('asks for the page and the count of the category together and shows the header', async () => {
    const view = await mountView()
    expect(fake.calls).toEqual([
      { name: 'list_archived_feeds', args: { limit: 20, offset: 0, category: 'self' } },
      { name: 'count_archived_feeds', args: { category: 'self' } },
    ])
    expect(view.find('.archive-header p').text()).toBe('本人动态共 2 条，可搜索或批量管理。')
    expect(contents()).toEqual(['动态 1', '动态 2'])
    expect(view.classes()).toEqual(['archive-page', 'platform-desktop'])
  })

  it('a failed refresh keeps the page under the error line', async () => {
    await mountView()
    fake.answer('count_archived_feeds', new Error('尚未登录 QQ 空间'))
    await click('刷新')
    expect(errorLine()).toBe('尚未登录 QQ 空间')
    expect(contents()).toEqual(['动态 1', '动态 2'])
  })

  it('after a failed refresh, page or tab change the cards keep their pictures, and the tabs and pager their page', async () => {
    archive.self = Array.from({ length: 25 }, (_, i) => post(i + 1, { pictureUrls: [`https://a1.qpic.cn/p${i + 1}`] }))
    fake.commands.set('load_archived_image', ({ id }) => `/data/images/${id}-0.png`)
    const view = await mountView()
    const placeholder = (card: number) => cards()[card]!.find('.archive-picture-placeholder').element
    const shown = (card: number) => cards()[card]!.find('.archive-picture img').exists()
    FakeIntersectionObserver.show(placeholder(0))
    await flushPromises()
    expect(shown(0)).toBe(true)

    fake.answer('count_archived_feeds', new Error('尚未登录 QQ 空间'))
    await click('刷新')
    expect(errorLine()).toBe('尚未登录 QQ 空间')
    expect(shown(0)).toBe(true)
    // The cards not yet loaded still load when they come into view.
    FakeIntersectionObserver.show(placeholder(1))
    await flushPromises()
    expect(shown(1)).toBe(true)

    await view.find('.p-paginator-next').trigger('click')
    await flushPromises()
    expect(listCalls().at(-1)).toEqual({ limit: 20, offset: 20, category: 'self' })
    expect(contents()[0]).toBe('动态 1')
    expect(view.find('.p-paginator-current').text()).toBe('1 - 20 / 共 25 条')
    expect(shown(0)).toBe(true)

    await view.findAll('.archive-tab')[1]!.trigger('click')
    await flushPromises()
    expect(view.find('.archive-tab.is-active strong').text()).toBe('本人动态')
    expect(view.find('.archive-header p').text()).toBe('本人动态共 25 条，可搜索或批量管理。')
  })

  it('changing the category clears the search and starts at offset 0; the active tab does nothing', async () => {
    archive.self = Array.from({ length: 21 }, (_, i) => post(i + 1))
    const view = await mountView()
    view.findComponent({ name: 'Paginator' }).vm.$emit('page', { first: 20, rows: 20, page: 1, pageCount: 2 })
    await flushPromises()
    await typeSearch('动态')
    const tabs = view.findAll('.archive-tab')
    await tabs[0]!.trigger('click')
    expect(listCalls()).toHaveLength(2)
    await tabs[1]!.trigger('click')
    await flushPromises()
    expect(listCalls().at(-1)).toEqual({ limit: 20, offset: 0, category: 'other' })
    expect((view.find('.archive-search input').element as HTMLInputElement).value).toBe('')
    expect(view.find('.archive-tab.is-active').attributes('aria-current')).toBe('page')
    expect(view.find('.archive-tab.is-active').text()).toBe('其他动态好友及其他用户')
    expect(view.find('.archive-header p').text()).toBe('其他动态共 1 条，可搜索或批量管理。')
  })

  it('pages with the paginator, keeps the rows chosen and scrolls the shell to its top', async () => {
    archive.self = Array.from({ length: 25 }, (_, i) => post(i + 1))
    const view = await mountView()
    expect(view.find('.archive-paginator').exists()).toBe(true)
    expect(view.find('.p-paginator-current').text()).toBe('1 - 20 / 共 25 条')
    shell.scrollTop = 300
    view.findComponent({ name: 'Paginator' }).vm.$emit('page', { first: 20, rows: 10, page: 2, pageCount: 3 })
    await flushPromises()
    expect(listCalls().at(-1)).toEqual({ limit: 10, offset: 20, category: 'self' })
    expect(contents()).toEqual(['动态 21', '动态 22', '动态 23', '动态 24', '动态 25'])
    expect(shell.scrollTop).toBe(0)

    // Shown only while there is more than one page of the rows chosen.
    archive.self = archive.self.slice(0, 11)
    view.findComponent({ name: 'Paginator' }).vm.$emit('page', { first: 0, rows: 10, page: 0, pageCount: 2 })
    await flushPromises()
    expect(view.find('.archive-paginator').exists()).toBe(true)
    archive.self = archive.self.slice(0, 10)
    await click('刷新')
    expect(view.find('.archive-paginator').exists()).toBe(false)
  })

  it('drops the answer of a load that a newer one overtook', async () => {
    const slow = deferred<ArchivePost[]>()
    const view = await mountView()
    fake.answer('list_archived_feeds', () => slow.promise, [post(11)])
    await click('刷新')
    await view.findAll('.archive-tab')[1]!.trigger('click')
    await flushPromises()
    slow.resolve([post(99)])
    await flushPromises()
    expect(contents()).toEqual(['动态 11'])
  })
})

describe('a post card', () => {
  it('shows author, time, avatar with the stamp, and falls back for absent fields', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123)
    archive.self = [post(1), post(2, { authorName: null, authorUin: null, publishedAt: 0, content: '' })]
    await mountView()
    const [first, second] = cards()
    expect(first!.find('.archive-author-text').text()).toBe('小明QQ 100012024年5月3日 14:05')
    expect(first!.find('.archive-avatar img').attributes()).toMatchObject({
      src: 'https://qlogo4.store.qq.com/qzone/10001/10001/50?1700000000123',
      loading: 'lazy',
      referrerpolicy: 'no-referrer',
    })
    expect(second!.find('.archive-author-text').text()).toBe('我时间未知')
    expect(second!.find('.archive-avatar .pi-user').exists()).toBe(true)
    expect(second!.find('.archive-content').text()).toBe('该动态没有文字内容')
    expect(second!.find('.archive-facts').text()).toBe('')
    // A picture the store cannot give leaves the glyph.
    await first!.find('.archive-avatar img').trigger('error')
    expect(first!.find('.archive-avatar img').exists()).toBe(false)
    expect(first!.find('.archive-avatar .pi-user').exists()).toBe(true)
  })

  it('folds more than ten likes behind «等 N 人赞了» and unfolds them', async () => {
    const likes = [
      { uin: '1', nickname: '' },
      { uin: '', nickname: '' },
      ...Array.from({ length: 9 }, (_, i) => ({ uin: String(i + 100), nickname: `友${i + 1}` })),
    ]
    archive.self = [post(1, { likes, likeCount: 15 }), post(2, { likes: likes.slice(0, 2), likeCount: 2 })]
    await mountView()
    const line = () => cards()[0]!.find('.archive-likes')
    const ten = ['1', 'QQ用户', ...Array.from({ length: 8 }, (_, i) => `友${i + 1}`)].join('、')
    expect(line().text()).toBe(`${ten}等 15 人赞了`)
    await line().find('button').trigger('click')
    expect(line().text()).toBe(`${ten}、友9 赞了收起`)
    await line().find('button').trigger('click')
    expect(line().text()).toBe(`${ten}等 15 人赞了`)
    expect(cards()[1]!.find('.archive-likes').text()).toBe('1、QQ用户 赞了')
  })

  it('shows three comments, unfolds all, and names reply targets down the fallbacks', async () => {
    const reply = (extra: object) => ({ uin: '7', nickname: '小七', content: '回', createdAt: 0, ...extra })
    const comments = [
      {
        uin: '5',
        nickname: '小五',
        content: '好',
        createdAt: 1714716300,
        replies: [reply({ replyToNickname: '甲' }), reply({ replyToUin: '888' }), reply({})],
      },
      { uin: '6', nickname: '', content: '嗯', createdAt: 0, replies: [reply({})] },
      { uin: '', nickname: '', content: '无名', createdAt: 0, replies: [reply({})] },
      { uin: '9', nickname: '第四', content: '四', createdAt: 0, replies: [] },
    ]
    archive.self = [post(1, { comments, commentCount: 4 })]
    await mountView()
    const card = cards()[0]!
    expect(card.find('.archive-facts').text()).toBe('4 条评论')
    const heads = () => card.findAll('.archive-comment > .archive-comment-body > .archive-comment-head').map((n) => n.text())
    expect(heads()).toEqual(['小五评论于2024年5月3日 14:05', '6评论于时间未知', 'QQ 用户评论于时间未知'])
    expect(card.findAll('.archive-reply .archive-comment-head').map((n) => n.text())).toEqual([
      '小七回复 甲时间未知',
      '小七回复 888时间未知',
      '小七回复 小五时间未知',
      '小七回复 6时间未知',
      '小七回复 QQ 用户时间未知',
    ])
    await card.find('.archive-comments-toggle').trigger('click')
    expect(heads()).toHaveLength(4)
    expect(card.find('.archive-comments-toggle').text()).toBe('收起评论')
  })

  it('shows four pictures of five with «+1», as placeholders until they come into view', async () => {
    const urls = Array.from({ length: 5 }, (_, i) => `https://a1.qpic.cn/p${i}.jpg`)
    archive.self = [post(7, { pictureUrls: urls })]
    fake.answer('load_archived_image', '/data/images/10001/7-0.png')
    await mountView()
    const card = cards()[0]!
    expect(card.find('.archive-pictures').classes()).toContain('pictures-4')
    expect(card.find('.archive-picture-more').text()).toBe('+1')
    expect(card.find('.archive-facts').text()).toBe('5 张图片')
    const placeholders = card.findAll('.archive-picture-placeholder')
    expect(placeholders.map((p) => [p.attributes('data-archive-image'), p.attributes('data-dynamic-id'), p.attributes('data-picture-index')])).toEqual(
      urls.slice(0, 4).map((url, i) => [url, '7', String(i)]),
    )
    expect(placeholders[0]!.text()).toBe('等待加载')
    expect([...FakeIntersectionObserver.latest()!.watched]).toEqual(placeholders.map((p) => p.element))

    FakeIntersectionObserver.show(placeholders[0]!.element)
    await flushPromises()
    const picture = card.find('.archive-picture')
    expect(picture.attributes('aria-label')).toBe('查看动态图片 1')
    expect(picture.find('img').attributes()).toMatchObject({
      alt: '动态图片 1',
      src: `asset://localhost/${encodeURIComponent('/data/images/10001/7-0.png')}`,
    })
  })

  it('a picture that cannot be had shows the retry control, which starts from the archived copy again', async () => {
    archive.self = [post(7, { pictureUrls: ['https://a1.qpic.cn/p.jpg'] })]
    fake.answer('load_archived_image', new Error('该图片没有保存可用的 QQ 地址'))
    fake.http = () => ({ status: 404 })
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    await mountView()
    FakeIntersectionObserver.show(find('.archive-picture-placeholder')!)
    await flushPromises()
    expect(find('.archive-picture-retry')!.textContent!.trim()).toBe('加载失败，重试')
    find<HTMLButtonElement>('.archive-picture-retry')!.click()
    await flushPromises()
    expect(fake.names().filter((name) => name === 'load_archived_image')).toHaveLength(2)
  })
})

describe('video', () => {
  it('loads the video on a click of its cover and plays it from the local asset', async () => {
    archive.self = [post(3, { videoUrl: 'https://v.qq.com/v.mp4', videoCoverUrl: 'https://a1.qpic.cn/c.jpg' }), post(4, { videoUrl: 'https://v.qq.com/w.mp4' })]
    const answer = deferred<string>()
    fake.answer('load_archived_video', () => answer.promise)
    const play = vi.fn(() => Promise.resolve())
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play)
    const view = await mountView()
    const covers = view.findAll('.archive-video-cover')
    expect(covers.map((c) => c.attributes('data-archive-image'))).toEqual(['https://a1.qpic.cn/c.jpg', undefined])
    expect(covers[0]!.attributes('tabindex')).toBe('0')
    expect(covers[0]!.text()).toBe('点击播放视频将在点击后下载')
    expect(cards()[0]!.find('.archive-facts').text()).toBe('视频')

    await covers[0]!.trigger('keydown', { key: 'Enter' })
    await covers[0]!.trigger('click')
    expect(covers[0]!.text()).toBe('正在加载视频…视频将在点击后下载')
    answer.resolve('/cache/videos/10001-3.mp4')
    await flushPromises()
    expect(fake.calls.filter((c) => c.name === 'load_archived_video')).toEqual([{ name: 'load_archived_video', args: { id: 3 } }])
    const player = view.find('#archive-video-3')
    expect(player.attributes()).toMatchObject({
      src: `asset://localhost/${encodeURIComponent('/cache/videos/10001-3.mp4')}`,
      controls: '',
      preload: 'metadata',
      playsinline: '',
    })
    expect(play).toHaveBeenCalledTimes(1)
  })

  it('shows the failure on the cover', async () => {
    archive.self = [post(4, { videoUrl: 'https://v.qq.com/w.mp4' })]
    fake.answer('load_archived_video', new Error('该归档没有可用的视频地址'))
    const view = await mountView()
    await view.find('.archive-video-cover').trigger('click')
    await flushPromises()
    expect(view.find('.archive-video-cover').text()).toBe('点击播放视频加载失败：该归档没有可用的视频地址')
  })
})

describe('search and selection', () => {
  beforeEach(() => {
    archive.self = [
      post(1, { content: 'Hello 世界' }),
      post(2, { authorName: 'ALICE', content: '午饭' }),
      post(3, { authorUin: '777888', authorName: null, content: null }),
    ]
  })

  it.each([
    ['text in any case', 'hello', ['Hello 世界']],
    ['the name', 'alice', ['午饭']],
    ['the QQ number', '7788', ['该动态没有文字内容']],
    ['blanks only: everything', '   ', ['Hello 世界', '午饭', '该动态没有文字内容']],
  ])('matches %s on the page only', async (_case, text, shown) => {
    await mountView()
    await typeSearch(text)
    expect(contents()).toEqual(shown)
    expect(listCalls()).toHaveLength(1)
  })

  it('names an empty search result and brings the page back when cleared', async () => {
    const view = await mountView()
    await typeSearch('zzz')
    expect(view.find('.archive-empty').text()).toBe('没有匹配的记录尝试更换搜索关键词。')
    // The controls stay, for the page still has posts.
    expect(buttonByText('全选')).toBeDefined()
    await typeSearch('')
    expect(contents()).toHaveLength(3)
    expect(listCalls()).toHaveLength(1)
  })

  it('«全选» adds the visible posts to the selection and «取消全选» takes only them out', async () => {
    const view = await mountView()
    await view.find('#archive-3').setValue(true)
    await typeSearch('o')
    expect(contents()).toEqual(['Hello 世界'])
    await click('全选')
    expect(pageText()).toContain('已选 2 条')
    expect(buttonByText('取消全选')).toBeDefined()
    await typeSearch('')
    expect(cards().map((card) => card.classes().includes('archive-card-selected'))).toEqual([true, false, true])
    await click('全选')
    expect(pageText()).toContain('已选 3 条')
    await typeSearch('o')
    await click('取消全选')
    expect(pageText()).toContain('已选 2 条')
    // A page load empties the selection.
    await click('刷新')
    expect(buttonByText('删除所选')).toBeUndefined()
  })
})

describe('deleting', () => {
  it('deletes the selection after confirmation and moves to the last page when the page ran empty', async () => {
    archive.self = Array.from({ length: 25 }, (_, i) => post(i + 1))
    const view = await mountView()
    view.findComponent({ name: 'Paginator' }).vm.$emit('page', { first: 20, rows: 10, page: 2, pageCount: 3 })
    await flushPromises()
    await click('全选')
    await click('删除所选')
    expect(find('.delete-dialog .p-dialog-title')!.textContent).toBe('删除 5 条归档？')
    expect(find('.delete-warning')!.textContent).toBe('选中的归档记录将被永久删除。此操作无法撤销，请确认后继续。')
    await click('确认删除')
    expect(fake.calls.find((c) => c.name === 'delete_archived_feeds')!.args).toEqual({ ids: [21, 22, 23, 24, 25] })
    expect(listCalls().slice(-2)).toEqual([
      { limit: 10, offset: 20, category: 'self' },
      { limit: 10, offset: 10, category: 'self' },
    ])
    expect(contents()[0]).toBe('动态 11')
    expect(view.find('.p-paginator-current').text()).toBe('11 - 20 / 共 20 条')
    expect(find('.delete-dialog')).toBeNull()
  })

  it('deletes the selection the dialog was opened with, though a page load empties the selection meanwhile', async () => {
    await mountView()
    const slow = deferred<void>()
    const real = fake.commands.get('list_archived_feeds')!
    fake.commands.set('list_archived_feeds', async (args) => (await slow.promise, real(args)))
    await click('刷新')
    await wrapper!.find('#archive-1').setValue(true)
    await click('删除所选')
    slow.resolve()
    await flushPromises()
    expect(buttonByText('删除所选')).toBeUndefined()
    expect(find('.delete-dialog .p-dialog-title')!.textContent).toBe('删除 1 条归档？')
    await click('确认删除')
    expect(fake.calls.find((c) => c.name === 'delete_archived_feeds')!.args).toEqual({ ids: [1] })
    expect(contents()).toEqual(['动态 2'])
  })

  it('keeps the dialog open with the refusal while a task runs, and cannot be closed while deleting', async () => {
    await mountView()
    const answer = deferred<number>()
    fake.answer('delete_archived_feeds', () => answer.promise)
    await wrapper!.find('#archive-1').setValue(true)
    await click('删除所选')
    await click('确认删除')
    expect(buttonByText('取消')!.disabled).toBe(true)
    expect(find('.delete-dialog .p-dialog-close-button')).toBeNull()
    answer.reject('归档任务运行时不能删除数据，请先取消任务')
    await flushPromises()
    expect(errorLine()).toBe('归档任务运行时不能删除数据，请先取消任务')
    expect(find('.delete-dialog')).not.toBeNull()
    expect(buttonByText('取消')!.disabled).toBe(false)
    expect(contents()).toEqual(['动态 1', '动态 2'])
  })

  it('clearing empties the whole archive, whatever tab is shown, and shows the empty state', async () => {
    const view = await mountView()
    await click('清空归档')
    expect(find('.delete-dialog .p-dialog-title')!.textContent).toBe('清空全部归档？')
    expect(find('.delete-warning p')!.textContent).toBe('将永久删除当前账号的全部归档记录。')
    await click('确认删除')
    expect(fake.calls.find((c) => c.name === 'clear_archived_feeds')!.args).toEqual({})
    expect(archive.other).toEqual([])
    expect(view.find('.archive-empty').text()).toBe('暂无本人动态请先前往任务页执行归档。')
    expect(buttonByText('清空归档')!.disabled).toBe(true)
    expect(buttonByText('导出全部')!.disabled).toBe(true)
  })
})

describe('exporting', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2024-05-03T17:30:00Z'))
  })
  afterEach(() => vi.useRealTimers())

  const written = () => fake.serviceCalls.filter((call) => call.name === 'fs.writeBinary')

  it('«导出全部» sends no ids whatever is selected and writes the document as UTF-8 where the user chose', async () => {
    fake.answer('export_archived_html', '<p>归档 ✓</p>')
    fake.services.set('dialog.save', () => '/home/me/out.html')
    fake.services.set('fs.writeBinary', () => null)
    await mountView()
    await wrapper!.find('#archive-1').setValue(true)
    await click('导出全部')
    expect(fake.calls.find((c) => c.name === 'export_archived_html')!.args).toEqual({ category: 'self' })
    // The UTC date, which is already the next day in China.
    expect(fake.serviceCalls[0]).toEqual({
      name: 'dialog.save',
      args: { defaultPath: 'QQOstrevane-本人动态-2024-05-03.html', filters: [{ name: 'HTML 网页', extensions: ['html'] }] },
    })
    const bytes = Uint8Array.from(atob(written()[0]!.args.base64 as string), (c) => c.charCodeAt(0))
    expect(new TextDecoder().decode(bytes)).toBe('<p>归档 ✓</p>')
    expect(written()[0]!.args.path).toBe('/home/me/out.html')
  })

  it('«导出选中» exports exactly the selection, also posts the search hides', async () => {
    fake.answer('export_archived_html', '<p></p>')
    fake.services.set('dialog.save', () => null)
    await mountView()
    await wrapper!.find('#archive-2').setValue(true)
    await wrapper!.find('#archive-1').setValue(true)
    await typeSearch('动态 1')
    await click('导出选中')
    expect(fake.calls.find((c) => c.name === 'export_archived_html')!.args).toEqual({ category: 'self', ids: [2, 1] })
    // A cancelled dialog writes nothing and is no failure.
    expect(written()).toEqual([])
    expect(wrapper!.find('.archive-error').exists()).toBe(false)
  })

  it.each([
    ['a refusal, before any dialog', () => fake.answer('export_archived_html', new Error('当前分类没有可以导出的归档')), '导出失败：当前分类没有可以导出的归档', 0],
    [
      'a failed write',
      () => {
        fake.answer('export_archived_html', '<p></p>')
        fake.services.set('dialog.save', () => '/ro/out.html')
        fake.services.set('fs.writeBinary', () => {
          throw 'fs.writeBinary: failed to write /ro/out.html: Permission denied'
        })
      },
      '导出失败：fs.writeBinary: failed to write /ro/out.html: Permission denied',
      1,
    ],
  ])('reports %s', async (_case, arrange, text, dialogs) => {
    arrange()
    await mountView()
    await click('导出全部')
    expect(errorLine()).toBe(text)
    expect(fake.serviceCalls.filter((c) => c.name === 'dialog.save')).toHaveLength(dialogs)
  })

  it('runs one export at a time', async () => {
    const answer = deferred<string>()
    fake.answer('export_archived_html', () => answer.promise)
    fake.services.set('dialog.save', () => null)
    await mountView()
    await click('导出全部')
    buttonByText('导出全部')!.click()
    answer.resolve('<p></p>')
    await flushPromises()
    expect(fake.names().filter((name) => name === 'export_archived_html')).toHaveLength(1)
  })
})

describe('the picture viewer', () => {
  const PNG = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])

  async function openViewer(type = 'image/png') {
    archive.self = [post(7, { cellId: 'a/b:c', pictureUrls: ['https://a1.qpic.cn/x', 'https://a1.qpic.cn/y'] })]
    fake.answer('load_archived_image', '/data/images/10001/7-1')
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Blob([PNG], { type }))))
    await mountView()
    FakeIntersectionObserver.show(wrapper!.findAll('.archive-picture-placeholder')[1]!.element)
    await flushPromises()
    await wrapper!.find('.archive-picture').trigger('click')
  }

  it('opens on a click, zooms with its buttons and closes from the backdrop', async () => {
    await openViewer()
    expect(find('.image-viewer')!.getAttribute('aria-label')).toBe('查看图片')
    expect(find<HTMLImageElement>('.image-viewer-picture')!.getAttribute('src')).toBe(
      `asset://localhost/${encodeURIComponent('/data/images/10001/7-1')}`,
    )
    find<HTMLButtonElement>('[aria-label="放大"]')!.click()
    await flushPromises()
    expect(find('.image-viewer-percent')!.textContent).toBe('125%')
    expect(find('.image-viewer-picture')!.classList.contains('is-zoomed')).toBe(true)
    expect(find<HTMLElement>('.image-viewer-picture')!.style.transform).toBe('translate3d(0px, 0px, 0) scale(1.25)')
    find('.image-viewer-stage')!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flushPromises()
    expect(find('.image-viewer')).toBeNull()
  })

  it('saves the bytes it shows under the extension of their type, not the jpg the address suggests', async () => {
    fake.services.set('dialog.save', () => '/home/me/p.png')
    fake.services.set('fs.writeBinary', () => null)
    await openViewer()
    find<HTMLButtonElement>('[aria-label="保存图片"]')!.click()
    await flushPromises()
    expect(fake.serviceCalls).toEqual([
      {
        name: 'dialog.save',
        args: { defaultPath: 'qzone-a_b_c-2.png', filters: [{ name: '图片', extensions: ['png', 'jpg', 'png', 'webp'] }] },
      },
      { name: 'fs.writeBinary', args: { path: '/home/me/p.png', base64: btoa(String.fromCharCode(...PNG)) } },
    ])
  })

  it('falls back to the address rule for bytes of no known type, and reports a failed save in the view', async () => {
    fake.services.set('dialog.save', () => '/ro/p.jpg')
    fake.services.set('fs.writeBinary', () => {
      throw 'fs.writeBinary: failed to write /ro/p.jpg: Permission denied'
    })
    await openViewer('')
    find<HTMLButtonElement>('[aria-label="保存图片"]')!.click()
    await flushPromises()
    expect(fake.serviceCalls[0]!.args).toMatchObject({ defaultPath: 'qzone-a_b_c-2.jpg' })
    expect(errorLine()).toBe('保存图片失败：fs.writeBinary: failed to write /ro/p.jpg: Permission denied')
    expect(find('.image-viewer')).not.toBeNull()
  })
})
