import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { deferred } from '@/test/deferred'
import { buttonByText, find, mountWith, pageText } from '@/test/mountWith'
import { useAuthStore } from '@/stores/auth'
import { useRecycleSessionStore } from '@/stores/recycleSession'
import RecycleBinView from './RecycleBinView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const OWNER = '10001'
const SIG = 'sig-1'
const ALBUMS = { code: 0, data: { album: [{ id: 'A1', name: '旅行', num: 2 }, { id: 'A2', name: '空相册', num: 0 }] } }
const photo = (lloc: string, albumId: string, extra = {}) => ({
  lloc,
  albumId,
  name: `照片${lloc}`,
  pre: `https://a2.qpic.cn/${lloc}`,
  ...extra,
})
const PHOTOS = [photo('p1', 'A1'), photo('p2', 'A2'), photo('p3', 'A1')]
type Deferred = ReturnType<typeof deferred<unknown>>
const photosAnswer = (list: unknown[]) => ({ code: 0, data: { photos: list } })

let wrapper: VueWrapper

async function mountView({ loggedIn = true, signedFor = OWNER as string | null } = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (loggedIn) {
    const auth = useAuthStore()
    auth.status = 'success'
    auth.user = { uin: OWNER, nickname: '小明' }
  }
  if (signedFor !== null) useRecycleSessionStore().setVerified(SIG, signedFor)
  wrapper = (await mountWith(RecycleBinView, { path: '/recycle-bin', pinia })).wrapper
  await settle()
  return wrapper
}

const settle = () => vi.advanceTimersByTimeAsync(0)
const names = () => fake.names()
const callsOf = (name: string) => fake.calls.filter((call) => call.name === name).map((call) => call.args)
const shownPhotos = () => wrapper.findAll('.recycle-photo-card strong').map((node) => node.text())
const errorLine = () => wrapper.find('.recycle-error').text()
/** Each card's picture source, or 'icon' for a card without a picture. */
const pictures = () =>
  wrapper
    .findAll('.recycle-photo-picture')
    .map((node) => (node.find('img').exists() ? node.find('img').attributes('src') : 'icon'))

async function clickButton(text: string) {
  const button = buttonByText(text)
  if (!button) throw new Error(`no button ${text}`)
  button.click()
  await settle()
}

async function select(...ids: string[]) {
  for (const id of ids) {
    const box = wrapper.findAll<HTMLInputElement>('.recycle-photo-check').find((node) => node.element.value === id)!
    await box.setValue(true)
  }
}

/** Selects photos, opens the dialog and switches to a new album named `name`. */
async function prepareNewAlbum(name: string, ...ids: string[]) {
  await select(...ids)
  await clickButton(`恢复所选 (${ids.length})`)
  await clickButton('新建相册')
  const input = find<HTMLInputElement>('#recovery-album-name')!
  input.value = name
  input.dispatchEvent(new Event('input'))
  await settle()
}

beforeEach(() => {
  vi.useFakeTimers()
  fake.reset()
  fake.answer('list_recycle_albums', ALBUMS)
  fake.commands.set('list_recycle_photos', (args) =>
    photosAnswer(PHOTOS.filter((p) => args.albumId === undefined || p.albumId === args.albumId)),
  )
  fake.commands.set('load_recycle_photo_preview', (args) => {
    if (String(args.imageUrl).endsWith('p2')) throw 'HTTP 404'
    return `data:image/png;base64,${String(args.imageUrl).slice(-2)}`
  })
  fake.answer('close_recycle_password_window', null)
  fake.answer('open_recycle_password_window', null)
  fake.answer('list_qzone_albums', { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }] } })
  fake.answer('recover_recycle_photos', { code: 0, data: { succ_num: 1 } })
})

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('verification', () => {
  it('signed out, the button opens the login dialog instead of the password window', async () => {
    await mountView({ loggedIn: false, signedFor: null })
    expect(pageText()).toContain('需要验证 QQ 空间独立密码')
    await clickButton('先登录 QQ 空间')
    expect(useAuthStore().dialogVisible).toBe(true)
    expect(names()).not.toContain('open_recycle_password_window')
  })

  it('polls until the window yields a signature, stores it for the account and lists', async () => {
    fake.answer('check_recycle_password', null, null, 'new-sig')
    await mountView({ signedFor: null })
    await clickButton('验证独立密码')
    expect(pageText()).toContain('请在弹出窗口完成验证，成功后会自动刷新。')
    expect(buttonByText('等待验证完成…')).toBeDefined()
    expect(callsOf('check_recycle_password')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1200)
    expect(callsOf('check_recycle_password')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1200)
    const session = useRecycleSessionStore()
    expect([session.pwd2sig, session.ownerUin]).toEqual(['new-sig', OWNER])
    expect(names()).toContain('close_recycle_password_window')
    expect(callsOf('list_recycle_albums')).toEqual([{ pwd2sig: 'new-sig' }])
    expect(callsOf('list_recycle_photos')).toEqual([{ pwd2sig: 'new-sig' }])
    expect(shownPhotos()).toEqual(['照片p1', '照片p2', '照片p3'])
  })

  it('leaving during the wait closes the window and stops polling', async () => {
    fake.answer('check_recycle_password', null)
    await mountView({ signedFor: null })
    await clickButton('验证独立密码')
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(5000)
    expect(callsOf('check_recycle_password')).toHaveLength(1)
    expect(names()).toContain('close_recycle_password_window')
  })

  it('a failure to open the window shows its message and ends the wait', async () => {
    fake.answer('open_recycle_password_window', new Error('尚未登录 QQ 空间'))
    await mountView({ signedFor: null })
    await clickButton('验证独立密码')
    expect(errorLine()).toBe('尚未登录 QQ 空间')
    expect(buttonByText('验证独立密码')).toBeDefined()
  })

  it('a signature of another account is cleared on mounting; the same account lists at once', async () => {
    await mountView({ signedFor: '20002' })
    expect(useRecycleSessionStore().pwd2sig).toBe('')
    expect(pageText()).toContain('需要验证 QQ 空间独立密码')
    expect(names()).toEqual([])
    wrapper.unmount()

    fake.reset()
    fake.answer('list_recycle_albums', ALBUMS)
    fake.answer('list_recycle_photos', photosAnswer([]))
    await mountView()
    expect(names()).toEqual(['list_recycle_albums', 'list_recycle_photos'])
    expect(pageText()).toContain('回收站中没有照片')
  })

  it('is unverified as soon as another account signs in, and 重新验证 forgets the signature', async () => {
    await mountView()
    await select('p1')
    await clickButton('恢复所选 (1)')
    useAuthStore().user = { uin: '20002', nickname: '小红' }
    await settle()
    expect(wrapper.find('.recycle-toolbar').exists()).toBe(false)
    expect(find('.recycle-recover-dialog')).toBeNull()
    useAuthStore().user = { uin: OWNER, nickname: '小明' }
    await settle()
    // The albums read for the other account are read again.
    await select('p1')
    await clickButton('恢复所选 (1)')
    expect(callsOf('list_qzone_albums')).toHaveLength(2)

    fake.answer('recover_recycle_photos', new Error('QQ 空间接口返回错误 -1：忙'))
    await clickButton('确认恢复')
    await clickButton('取消')
    await clickButton('重新验证')
    expect(useRecycleSessionStore().pwd2sig).toBe('')
    expect(pageText()).toContain('需要验证 QQ 空间独立密码')
    expect(wrapper.find('.recycle-error').exists()).toBe(false)
  })
})

describe('browsing', () => {
  it('lists albums and photos with previews; a failed preview keeps the listed address', async () => {
    await mountView()
    expect(wrapper.find('.recycle-summary').text()).toBe('3 张可恢复照片')
    expect(wrapper.findAll('.recycle-album-button small').map((node) => node.text())).toEqual([
      '所有相册',
      '2 张',
      '回收站相册',
    ])
    expect(pictures()).toEqual([
      'data:image/png;base64,p1',
      'https://a2.qpic.cn/p2',
      'data:image/png;base64,p3',
    ])
  })

  it('an album shows whole-album mode without checkboxes; select all toggles the whole list', async () => {
    await mountView()
    find<HTMLInputElement>('#select-all-recycle')!.click()
    await settle()
    expect(buttonByText('恢复所选 (3)')).toBeDefined()
    find<HTMLInputElement>('#select-all-recycle')!.click()
    await settle()
    expect(buttonByText('恢复所选 (0)')!.disabled).toBe(true)

    await wrapper.findAll('.recycle-album-button')[1]!.trigger('click')
    await settle()
    expect(callsOf('list_recycle_photos').at(-1)).toEqual({ pwd2sig: SIG, albumId: 'A1' })
    expect(wrapper.find('.recycle-summary').text()).toBe('2 张可恢复照片 · 旅行')
    expect(wrapper.find('.recycle-mode-notice').text()).toContain('当前为整册恢复模式')
    expect(wrapper.findAll('.recycle-photo-check')).toHaveLength(0)
    expect(find('#select-all-recycle')).toBeNull()
    expect(buttonByText('恢复整个相册')).toBeDefined()
  })

  it('drops a photo list that answers after the user has moved to another album', async () => {
    await mountView()
    const slow = deferred<unknown>()
    fake.commands.set('list_recycle_photos', (args) =>
      args.albumId === 'A1' ? slow.promise : photosAnswer([photo('p2', 'A2')]),
    )
    await wrapper.findAll('.recycle-album-button')[1]!.trigger('click')
    await wrapper.findAll('.recycle-album-button')[2]!.trigger('click')
    await settle()
    slow.resolve(photosAnswer([photo('p1', 'A1')]))
    await settle()
    expect(shownPhotos()).toEqual(['照片p2'])
    expect(wrapper.find('.recycle-album-button.active strong').text()).toBe('空相册')
    expect(wrapper.find('.recycle-loading').exists()).toBe(false)
  })

  it('shows the photos as soon as they are listed; each preview fills in on its own', async () => {
    const slowPreview = deferred<string>()
    const usual = fake.commands.get('load_recycle_photo_preview')!
    fake.commands.set('load_recycle_photo_preview', (args) =>
      String(args.imageUrl).endsWith('p1') ? slowPreview.promise : usual(args),
    )
    await mountView()
    expect(wrapper.find('.recycle-loading').exists()).toBe(false)
    expect(shownPhotos()).toEqual(['照片p1', '照片p2', '照片p3'])
    // The address is not fetched by the page while the back end fetches it.
    expect(pictures()).toEqual(['icon', 'https://a2.qpic.cn/p2', 'data:image/png;base64,p3'])
    slowPreview.resolve('data:image/png;base64,p1')
    await settle()
    expect(pictures()).toEqual(['data:image/png;base64,p1', 'https://a2.qpic.cn/p2', 'data:image/png;base64,p3'])
  })

  it('shows only web addresses and the preview answers as pictures', async () => {
    fake.answer(
      'list_recycle_photos',
      photosAnswer([
        photo('h1', 'A1', { pre: 'http://a1.qpic.cn/h1' }),
        photo('j1', 'A1', { pre: 'javascript:alert(1)' }),
        photo('f1', 'A1', { pre: 'file:///etc/passwd' }),
        photo('d1', 'A1', { pre: 'data:image/svg+xml,<svg onload=alert(1)>' }),
        photo('x1', 'A1', { pre: 'https://a1.qpic.cn/x1' }),
      ]),
    )
    fake.commands.set('load_recycle_photo_preview', (args) => {
      if (!/^https?:/.test(String(args.imageUrl))) throw '照片缩略图地址无效'
      if (String(args.imageUrl).endsWith('x1')) return 'data:image/jpeg;base64,eDE='
      throw 'HTTP 404'
    })
    await mountView()
    expect(pictures()).toEqual(['http://a1.qpic.cn/h1', 'icon', 'icon', 'icon', 'data:image/jpeg;base64,eDE='])
    // A listed data address is never fetched.
    expect(callsOf('load_recycle_photo_preview').map((args) => args.imageUrl)).not.toContain(
      'data:image/svg+xml,<svg onload=alert(1)>',
    )
  })

  it.each([
    ['answers', (slow: Deferred) => slow.resolve(ALBUMS)],
    ['fails', (slow: Deferred) => slow.reject('独立密码验证已失效，请重新验证')],
  ])('an album list that %s after 重新验证 is dropped', async (_case, arrive) => {
    await mountView()
    const slow = deferred<unknown>()
    fake.commands.set('list_recycle_albums', () => slow.promise)
    fake.commands.set('list_recycle_photos', (args) => {
      if (args.pwd2sig === '') throw '独立密码验证已失效，请重新验证'
      return photosAnswer(PHOTOS)
    })
    await clickButton('刷新')
    await clickButton('重新验证')
    arrive(slow)
    await settle()
    expect(callsOf('list_recycle_photos')).toHaveLength(1)
    expect(pageText()).toContain('需要验证 QQ 空间独立密码')
    expect(wrapper.find('.recycle-error').exists()).toBe(false)

    // The next verification lists its own answers only.
    fake.answer('check_recycle_password', 'sig-2')
    fake.answer('list_recycle_albums', { code: 0, data: { album: [{ id: 'A9', name: '新的' }] } })
    await clickButton('验证独立密码')
    expect(wrapper.findAll('.recycle-album-button strong').map((node) => node.text())).toEqual(['全部照片', '新的'])
    expect(callsOf('list_recycle_photos').at(-1)).toEqual({ pwd2sig: 'sig-2' })
  })

  it('an album clicked while a refresh reads the albums stays the one listed', async () => {
    await mountView()
    const slow = deferred<unknown>()
    fake.commands.set('list_recycle_albums', () => slow.promise)
    await clickButton('刷新')
    await wrapper.findAll('.recycle-album-button')[1]!.trigger('click')
    await settle()
    slow.resolve(ALBUMS)
    await settle()
    expect(callsOf('list_recycle_photos').slice(1)).toEqual([{ pwd2sig: SIG, albumId: 'A1' }])
    expect(wrapper.find('.recycle-album-button.active strong').text()).toBe('旅行')
    expect(shownPhotos()).toEqual(['照片p1', '照片p3'])
    expect(wrapper.find('.recycle-loading').exists()).toBe(false)
  })

  it('a failed list shows the back end message and keeps the signature', async () => {
    fake.answer('list_recycle_photos', new Error('独立密码验证已失效，请重新验证'))
    await mountView()
    expect(errorLine()).toBe('独立密码验证已失效，请重新验证')
    expect(useRecycleSessionStore().pwd2sig).toBe(SIG)
  })
})

describe('restoring photos', () => {
  it('opens on existing albums; one restore call per source album; then reloads with an empty selection', async () => {
    await mountView()
    await select('p1', 'p2', 'p3')
    await clickButton('恢复所选 (3)')
    expect(find('.recycle-destination-tab.active')!.textContent!.trim()).toBe('已有相册')
    expect(pageText()).toContain('将恢复 3 张照片，成功后它们会从回收站中移除。')
    await clickButton('确认恢复')
    expect(callsOf('recover_recycle_photos')).toEqual([
      { pwd2sig: SIG, sourceAlbumId: 'A1', targetAlbumId: 'E1', photoIds: ['p1', 'p3'] },
      { pwd2sig: SIG, sourceAlbumId: 'A2', targetAlbumId: 'E1', photoIds: ['p2'] },
    ])
    expect(callsOf('list_recycle_photos')).toHaveLength(2)
    expect(find('.recycle-recover-dialog')).toBeNull()
    expect(buttonByText('恢复所选 (0)')).toBeDefined()
  })

  it('creates the album, finds it in the second list, and restores 1800 ms later', async () => {
    fake.answer(
      'list_qzone_albums',
      { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }] } },
      { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }] } },
      { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }] } },
      { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }, { id: 'N1', name: '找回' }] } },
    )
    fake.answer('create_qzone_album', { code: 0 })
    await mountView()
    await prepareNewAlbum('  找回 ', 'p1')
    await clickButton('确认恢复')
    expect(callsOf('create_qzone_album')).toEqual([{ name: '找回' }])
    await vi.advanceTimersByTimeAsync(300)
    expect(callsOf('list_qzone_albums')).toHaveLength(4)
    await vi.advanceTimersByTimeAsync(1799)
    expect(callsOf('recover_recycle_photos')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(callsOf('list_qzone_albums')).toHaveLength(4)
    expect(callsOf('recover_recycle_photos')).toEqual([
      { pwd2sig: SIG, sourceAlbumId: 'A1', targetAlbumId: 'N1', photoIds: ['p1'] },
    ])
  })

  it('a retry uses the album already created, also in a reopened dialog, until another target is picked', async () => {
    fake.answer('create_qzone_album', { code: 0, data: { album: { albumId: 'N9' } } })
    fake.answer(
      'recover_recycle_photos',
      { code: 0 },
      new Error('照片恢复未完成：请求 1 张，成功 0 张，失败 1 张'),
      new Error('QQ 空间接口返回错误 -1：忙'),
      { code: 0 },
    )
    await mountView()
    await prepareNewAlbum('找回', 'p1', 'p2')
    await clickButton('确认恢复')
    await vi.advanceTimersByTimeAsync(300 + 600 + 1800)
    // No list showed the album: the id came from the reply. The first group went through.
    const targets = () => callsOf('recover_recycle_photos').map((args) => args.targetAlbumId)
    expect(targets()).toEqual(['N9', 'N9'])
    expect(errorLine()).toBe('照片恢复未完成：请求 1 张，成功 0 张，失败 1 张')
    expect(callsOf('list_recycle_photos')).toHaveLength(2)
    expect(find('.recycle-recover-dialog')).not.toBeNull()
    expect(pageText()).toContain('将恢复 2 张照片')

    // The list still shows both (the fake moved nothing); the selection stays for the retry.
    await clickButton('取消')
    await clickButton('恢复所选 (2)')
    expect(find<HTMLInputElement>('#recovery-album-name')!.value).toBe('找回')
    await clickButton('确认恢复')
    expect(callsOf('create_qzone_album')).toHaveLength(1)
    expect(targets().slice(2)).toEqual(['N9'])

    await clickButton('已有相册')
    await clickButton('新建相册')
    await clickButton('确认恢复')
    await vi.advanceTimersByTimeAsync(300 + 600 + 1800)
    expect(callsOf('create_qzone_album')).toHaveLength(2)
    expect(find('.recycle-recover-dialog')).toBeNull()
  })

  it.each([
    ['the album list fails after the creation', [new Error('获取相册列表失败：HTTP 502 Bad Gateway')], '获取相册列表失败：HTTP 502 Bad Gateway'],
    ['no list shows the album and the reply has no id', [], 'Error: 相册已创建，但响应中缺少相册 ID，请刷新后重试'],
  ])('%s: the retry finds the album created then instead of creating another', async (_case, afterCreation, message) => {
    // An album already named like the new one is in every list; it is never taken for the new one.
    const before = { code: 0, data: { albumList: [{ id: 'E1', name: '旧相册' }, { id: 'E2', name: '找回' }] } }
    const withNew = { code: 0, data: { albumList: [...before.data.albumList, { id: 'N1', name: '找回' }] } }
    const lists = afterCreation.length > 0 ? afterCreation : [before, before, before]
    fake.answer('list_qzone_albums', before, before, ...lists, withNew)
    fake.answer('create_qzone_album', { code: 0 })
    await mountView()
    await prepareNewAlbum(' 找回 ', 'p1')
    await clickButton('确认恢复')
    await vi.advanceTimersByTimeAsync(300 + 600 + 1800)
    expect(errorLine()).toBe(message)
    expect(callsOf('create_qzone_album')).toEqual([{ name: '找回' }])
    expect(callsOf('recover_recycle_photos')).toEqual([])

    // The field as the user leaves it or types it again, spaces and all, still names that album.
    const input = find<HTMLInputElement>('#recovery-album-name')!
    input.value = '找回 '
    input.dispatchEvent(new Event('input'))
    await settle()
    await clickButton('确认恢复')
    await vi.advanceTimersByTimeAsync(1800)
    expect(callsOf('create_qzone_album')).toHaveLength(1)
    expect(callsOf('recover_recycle_photos')).toEqual([
      { pwd2sig: SIG, sourceAlbumId: 'A1', targetAlbumId: 'N1', photoIds: ['p1'] },
    ])
    expect(find('.recycle-recover-dialog')).toBeNull()
  })

  it.each([
    ['a blank album name', '   ', PHOTOS, 'Error: 请输入新相册名称'],
    ['a photo without a source album', '找回', [photo('p1', 'A1'), photo('px', '')], 'Error: 照片缺少回收站来源相册 ID'],
    ['no album id anywhere', '找回', PHOTOS, 'Error: 相册已创建，但响应中缺少相册 ID，请刷新后重试'],
  ])('%s fails before any photo is sent', async (_case, name, listed, message) => {
    fake.answer('list_recycle_photos', photosAnswer(listed))
    fake.answer('create_qzone_album', { code: 0 })
    await mountView()
    await prepareNewAlbum(name, ...listed.map((p) => p.lloc))
    await clickButton('确认恢复')
    await vi.advanceTimersByTimeAsync(5000)
    expect(errorLine()).toBe(message)
    expect(callsOf('recover_recycle_photos')).toEqual([])
    if (!message.includes('缺少相册 ID')) expect(callsOf('create_qzone_album')).toEqual([])
    expect(find('.recycle-recover-dialog')).not.toBeNull()
  })

  it('without existing albums the confirmation stays disabled and the dialog says why', async () => {
    fake.answer('list_qzone_albums', new Error('获取相册列表失败：HTTP 500 Internal Server Error'))
    await mountView()
    await select('p1')
    await clickButton('恢复所选 (1)')
    expect(pageText()).toContain('暂无可选相册，你可以返回新建相册。')
    expect(find('.recycle-dialog-error')!.textContent).toBe('已有相册加载失败：获取相册列表失败：HTTP 500 Internal Server Error')
    expect(buttonByText('确认恢复')!.disabled).toBe(true)
  })
})

describe('restoring an album', () => {
  it('asks first, restores, then lists everything again; a failure keeps the confirmation', async () => {
    fake.answer('recover_recycle_album', new Error('相册恢复未完成：成功 0 个，失败 1 个'), { code: 0 })
    await mountView()
    await wrapper.findAll('.recycle-album-button')[1]!.trigger('click')
    await settle()
    await clickButton('恢复整个相册')
    expect(pageText()).toContain('将恢复回收站相册“旅行”中的全部内容。恢复后该相册会从回收站移除。')
    await clickButton('确认恢复相册')
    expect(errorLine()).toBe('相册恢复未完成：成功 0 个，失败 1 个')
    expect(buttonByText('确认恢复相册')).toBeDefined()

    await clickButton('确认恢复相册')
    expect(callsOf('recover_recycle_album')).toEqual([
      { pwd2sig: SIG, albumId: 'A1' },
      { pwd2sig: SIG, albumId: 'A1' },
    ])
    expect(buttonByText('确认恢复相册')).toBeUndefined()
    expect(callsOf('list_recycle_albums')).toHaveLength(2)
    expect(callsOf('list_recycle_photos').at(-1)).toEqual({ pwd2sig: SIG })
  })
})
