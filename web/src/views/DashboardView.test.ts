import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import PrimeVue from 'primevue/config'
import { fake } from '@/test/fakePlatform'
import { useAuthStore } from '@/stores/auth'
import DashboardView from './DashboardView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const OVERVIEW = { dynamics: 12, pictures: 30, comments: 5, likes: 7, databaseBytes: 1048576 }
const PROGRESS = { status: 'running', pages: 4, fetched: 80, saved: 76, skipped: 0, message: '正在读取第 5 页' }
// The page of the last three "self" posts, oldest first as the back end answers it.
const POSTS = [
  { id: 3, authorUin: '555', authorName: '阿花', content: '第三条', publishedAt: 1712160000, likeCount: 1, commentCount: 2 },
  { id: 4, authorUin: '', authorName: '', content: '<b>x</b>', publishedAt: 0, likeCount: 0, commentCount: 0 },
  { id: 5, authorUin: '555', authorName: null, content: '最新 @{uin:9,nick:小九}', publishedAt: 1712237760, likeCount: 3, commentCount: 4 },
]
const RANKING = [
  { uin: '555', nickname: '阿花', interactions: 8, likes: 6, comments: 2 },
  { uin: '777', nickname: '', interactions: 2, likes: 1, comments: 1 },
]

let wrapper: VueWrapper | undefined

function serveArchive() {
  fake.answer('get_archive_overview', OVERVIEW)
  fake.answer('count_archived_feeds', 5)
  fake.answer('list_archived_feeds', POSTS)
  fake.answer('get_archive_progress', PROGRESS)
  fake.answer('get_interaction_ranking', RANKING)
  fake.http = () => ({ headers: [['Content-Type', 'image/png']], body: new Uint8Array([1]) })
}

function signIn() {
  const auth = useAuthStore()
  auth.status = 'success'
  auth.user = { uin: '10001', nickname: '小明' }
}

async function mountView() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/tasks', '/archives'].map((path) => ({ path, component: { template: '<div />' } })),
  })
  await router.push('/')
  wrapper = mount(DashboardView, { global: { plugins: [router, PrimeVue] } })
  await flushPromises()
  return { view: wrapper, router }
}

const texts = (view: VueWrapper, selector: string) => view.findAll(selector).map((node) => node.text())
const avatarRequests = () => fake.httpCalls.map((call) => call.url.replace(/\?\d+$/, ''))

beforeEach(() => {
  fake.reset()
  setActivePinia(createPinia())
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

describe('DashboardView', () => {
  it('logged out: zeros, login texts, nothing asked of the back end', async () => {
    const { view } = await mountView()
    expect(fake.calls).toEqual([])
    expect(texts(view, '.stat-value')).toEqual(['0', '0', '0', '0.0 KB'])
    expect(texts(view, '.stat-hint')).toEqual(['等待首次归档', '暂无归档图片', '0 个赞', 'SQLite 资料库'])
    expect(view.find('.hero-panel .section-kicker').text()).toBe('开始使用')
    expect(view.find('.hero-panel h1').text()).toBe('把珍贵的空间记忆，安全保存在本地')
    expect(view.find('.hero-panel p').text()).toBe('登录 QQ 空间后，可以归档动态、图片、视频和互动记录。')
    expect(view.find('.hero-button').text()).toBe('登录 QQ 空间')
    expect(view.find('.recent-all-button').attributes('disabled')).toBeDefined()
    expect(view.find('.recent-card .empty-state').text()).toBe('尚未登录登录 QQ 空间后即可查看当前账号的归档概览。')
    expect(view.find('.ranking-card .empty-state').text()).toBe('登录后查看互动排行')
    expect(view.find('.status-tag').text()).toBe('未开始')
    expect(texts(view, '.status-list li')).toEqual(['已写入 0 条接口记录', '尚未开始归档', '登录后才能执行归档'])
  })

  it('logged in: counts, the newest own posts first, the ranking and one avatar request per person', async () => {
    serveArchive()
    signIn()
    const { view } = await mountView()

    expect(fake.names().sort()).toEqual(
      ['count_archived_feeds', 'get_archive_overview', 'get_archive_progress', 'get_interaction_ranking', 'list_archived_feeds'].sort(),
    )
    expect(fake.calls.find((call) => call.name === 'list_archived_feeds')!.args).toEqual({ limit: 3, offset: 2, category: 'self' })
    expect(fake.calls.find((call) => call.name === 'get_interaction_ranking')!.args).toEqual({ limit: 8 })

    expect(view.find('.hero-panel .section-kicker').text()).toBe('QQ 10001')
    expect(view.find('.hero-panel h1').text()).toBe('小明，欢迎回来')
    expect(view.find('.hero-panel p').text()).toBe('本地已保存 12 条动态和 30 张图片。')
    expect(texts(view, '.stat-value')).toEqual(['12', '30', '5', '1.0 MB'])
    expect(texts(view, '.stat-hint')).toEqual(['当前账号本地归档', '动态图片总数', '7 个赞', 'SQLite 资料库'])

    expect(texts(view, '.recent-author')).toEqual(['555', '我', '阿花'])
    expect(texts(view, '.recent-content')).toEqual(['最新 @小九', '<b>x</b>', '第三条'])
    expect(texts(view, '.recent-meta')).toEqual([
      '4月4日 21:36 · 3 赞 · 4 评论',
      '时间未知 · 0 赞 · 0 评论',
      '4月4日 00:00 · 1 赞 · 2 评论',
    ])
    expect(view.findAll('.recent-avatar').map((a) => a.find('img').exists())).toEqual([true, false, true])

    expect(view.find('.ranking-badge').text()).toBe('TOP 2')
    expect(texts(view, '.ranking-person strong')).toEqual(['阿花', '777'])
    expect(texts(view, '.ranking-person small')).toEqual(['QQ 555', 'QQ 777'])
    expect(view.findAll('.ranking-bar-fill').map((bar) => bar.attributes('style'))).toEqual(['width: 100%;', 'width: 25%;'])
    expect(texts(view, '.ranking-count small')).toEqual(['6 赞 · 2 评论', '1 赞 · 1 评论'])
    expect(view.findAll('.ranking-avatar img')).toHaveLength(2)
    expect(avatarRequests()).toEqual([
      'https://qlogo4.store.qq.com/qzone/555/555/50',
      'https://qlogo4.store.qq.com/qzone/777/777/50',
    ])

    expect(view.find('.status-tag').text()).toBe('归档中')
    expect(view.find('.status-progress-row strong').text()).toBe('4 页 / 80 条')
    expect(texts(view, '.status-list li')).toEqual(['已写入 76 条接口记录', '正在读取第 5 页', '当前账号：小明'])
    expect(view.find('.hero-button').attributes('disabled')).toBeUndefined()
  })

  it('reloads when the user signs in and empties the lists, but not the status, on sign-out', async () => {
    serveArchive()
    const { view } = await mountView()
    expect(fake.calls).toEqual([])

    signIn()
    await flushPromises()
    expect(texts(view, '.recent-author')).toHaveLength(3)

    fake.commands.set('logout_qzone', () => null)
    const revoke = vi.spyOn(URL, 'revokeObjectURL')
    await useAuthStore().logout()
    await flushPromises()
    expect(revoke).toHaveBeenCalledTimes(2)
    expect(texts(view, '.stat-value')).toEqual(['0', '0', '0', '0.0 KB'])
    expect(view.findAll('.recent-post')).toHaveLength(0)
    expect(view.findAll('.ranking-row')).toHaveLength(0)
    expect(view.find('.status-tag').text()).toBe('归档中')
    expect(view.find('.status-progress-row strong').text()).toBe('4 页 / 80 条')
  })

  it('abandons the load when one command fails: old values stay, no avatars, loading ends', async () => {
    serveArchive()
    fake.answer('get_interaction_ranking', new Error('尚未登录 QQ 空间'))
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    signIn()
    const { view } = await mountView()
    expect(texts(view, '.stat-value')).toEqual(['0', '0', '0', '0.0 KB'])
    expect(view.findAll('.recent-post')).toHaveLength(0)
    expect(fake.httpCalls).toEqual([])
    expect(view.find('.hero-button').attributes('disabled')).toBeUndefined()
    expect(errors).toHaveBeenCalled()
  })

  it('logs a failed avatar and keeps the glyph', async () => {
    serveArchive()
    fake.http = (request) =>
      request.url.includes('/777/') ? { status: 404 } : { headers: [['Content-Type', 'image/png']], body: new Uint8Array([1]) }
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    signIn()
    const { view } = await mountView()
    expect(view.findAll('.ranking-avatar').map((a) => a.find('img').exists())).toEqual([true, false])
    expect(view.findAll('.ranking-avatar')[1]!.find('.pi-user').exists()).toBe(true)
    expect(errors).toHaveBeenCalledWith('QQ 777 头像加载失败', expect.any(Error))
  })

  it('releases the avatars when the page is left', async () => {
    serveArchive()
    signIn()
    const { view } = await mountView()
    const revoke = vi.spyOn(URL, 'revokeObjectURL')
    view.unmount()
    wrapper = undefined
    expect(revoke).toHaveBeenCalledTimes(2)
  })

  it.each([
    [true, '/tasks'],
    [false, undefined],
  ])('hero button when logged in is %s', async (loggedIn, path) => {
    serveArchive()
    fake.answer('start_qr_login', new Error('x'))
    if (loggedIn) signIn()
    const { view, router } = await mountView()
    const auth = useAuthStore()
    await view.find('.hero-button').trigger('click')
    await flushPromises()
    if (path) expect(router.currentRoute.value.path).toBe(path)
    else expect(auth.dialogVisible).toBe(true)
  })
})
