import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { useAuthStore } from './auth'
import { useRecycleSessionStore } from './recycleSession'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const AUTH = { uin: '10001', gTk: 1, cookies: { p_skey: 'k' }, userAgent: 'UA' }
const status = (s: string, message: string, auth: unknown = null) => ({ status: s, message, auth })

function serveProfile(ok = true) {
  fake.http = (request) => {
    if (request.url.includes('vipinfo')) return ok ? { body: '{"code":0,"data":{"nickname":"小明"}}' } : { status: 403 }
    if (request.url.includes('userinfo')) return { status: 403 }
    return { status: 404 }
  }
}

async function settle() {
  await vi.advanceTimersByTimeAsync(0)
}

beforeEach(() => {
  vi.useFakeTimers()
  fake.reset()
  setActivePinia(createPinia())
  fake.commands.set('sync_cookies_to_webview', () => null)
  fake.answer('start_qr_login', { qrImage: 'data:image/png;base64,QR' })
})

afterEach(() => vi.useRealTimers())

describe('QR login', () => {
  it('walks waiting → scanned → success, loads the profile and closes after 700 ms', async () => {
    serveProfile()
    fake.answer(
      'poll_qr_login',
      status('waiting', '请使用手机 QQ 扫描二维码'),
      status('scanned', '已扫码，请在手机上确认登录'),
      status('success', '登录成功', AUTH),
    )
    const auth = useAuthStore()
    const flow = auth.openLogin()
    await settle()
    expect([auth.qrImage, auth.message, auth.loading]).toEqual(['data:image/png;base64,QR', '请使用手机 QQ 扫描二维码', false])

    await vi.advanceTimersByTimeAsync(1800)
    expect(auth.status).toBe('waiting')
    await vi.advanceTimersByTimeAsync(1800)
    expect([auth.status, auth.message]).toEqual(['scanned', '已扫码，请在手机上确认登录'])
    await vi.advanceTimersByTimeAsync(1800)
    expect(auth.loggedIn).toBe(true)
    expect(auth.user).toEqual({ uin: '10001', nickname: '小明' })
    expect(fake.names()).toContain('sync_cookies_to_webview')
    expect(auth.dialogVisible).toBe(true)
    await vi.advanceTimersByTimeAsync(700)
    await flow
    expect(auth.dialogVisible).toBe(false)
    expect(fake.names().filter((name) => name === 'poll_qr_login')).toHaveLength(3)
  })

  it('sends no further poll once the dialog is closed', async () => {
    fake.answer('poll_qr_login', status('waiting', '请使用手机 QQ 扫描二维码'))
    const auth = useAuthStore()
    void auth.openLogin()
    await vi.advanceTimersByTimeAsync(1800)
    auth.closeLogin()
    await vi.advanceTimersByTimeAsync(20_000)
    expect(fake.names().filter((name) => name === 'poll_qr_login')).toHaveLength(1)
  })

  it('drops a poll reply that arrives after the dialog was closed and opened again', async () => {
    let answerFirstPoll!: (reply: unknown) => void
    const firstPoll = new Promise((resolve) => (answerFirstPoll = resolve))
    let polled = 0
    fake.commands.set('poll_qr_login', () => (polled++ === 0 ? firstPoll : status('waiting', '请使用手机 QQ 扫描二维码')))
    const auth = useAuthStore()
    void auth.openLogin()
    await vi.advanceTimersByTimeAsync(1800)
    auth.closeLogin()
    fake.answer('start_qr_login', { qrImage: 'data:image/png;base64,QR2' })
    void auth.openLogin()
    await settle()
    answerFirstPoll(status('expired', '二维码已失效，请刷新后重试'))
    await settle()
    expect([auth.status, auth.message, auth.qrImage]).toEqual(['waiting', '请使用手机 QQ 扫描二维码', 'data:image/png;base64,QR2'])
    // The new flow goes on polling; the old one sent nothing more.
    await vi.advanceTimersByTimeAsync(1800)
    expect(fake.names().filter((name) => name === 'poll_qr_login')).toHaveLength(2)
    expect(auth.status).toBe('waiting')
  })

  it.each([
    ['expired', status('expired', '二维码已失效，请刷新后重试'), 'expired', '二维码已失效，请刷新后重试'],
    ['a command failure', new Error('请先获取登录二维码'), 'error', '请先获取登录二维码'],
    ['success without credentials', status('success', '登录成功'), 'error', 'Error: 本地后端返回的登录凭证不完整'],
  ])('stops polling on %s', async (_case, reply, finalStatus, message) => {
    fake.answer('poll_qr_login', reply)
    const auth = useAuthStore()
    void auth.openLogin()
    await vi.advanceTimersByTimeAsync(1800 * 4)
    expect([auth.status, auth.message, auth.loading, auth.loggedIn]).toEqual([finalStatus, message, false, false])
    expect(fake.names().filter((name) => name === 'poll_qr_login')).toHaveLength(1)
  })

  it('stays logged out and shows the profile failure when the profile cannot load', async () => {
    serveProfile(false)
    fake.answer('poll_qr_login', status('success', '登录成功', AUTH))
    const auth = useAuthStore()
    void auth.openLogin()
    await vi.advanceTimersByTimeAsync(1800)
    expect([auth.status, auth.message, auth.loggedIn]).toEqual(['error', 'Error: HTTP 403', false])
  })

  it('fails the flow with the start failure text, or the default without one', async () => {
    const auth = useAuthStore()
    fake.answer('start_qr_login', new Error('获取登录二维码失败：timeout'))
    await auth.openLogin()
    expect([auth.status, auth.message, auth.loading]).toEqual(['error', '获取登录二维码失败：timeout', false])
    fake.answer('start_qr_login', new Error(''))
    await auth.refreshQrCode()
    expect(auth.message).toBe('登录服务暂时不可用')
  })
})

describe('web login', () => {
  it('returns to the QR layout when QQ’s window was closed', async () => {
    fake.answer('open_web_login', status('webLoginOpened', '请在打开的窗口中完成 QQ 登录'))
    fake.answer('check_web_login', status('webLoginWaiting', '等待登录完成…'), status('webLoginCancelled', '登录窗口已关闭'))
    const auth = useAuthStore()
    auth.dialogVisible = true
    void auth.startWebLogin()
    await settle()
    expect([auth.webLoginMode, auth.status, auth.message]).toEqual([true, 'webLoginOpened', '请在打开的窗口中完成 QQ 登录'])
    await vi.advanceTimersByTimeAsync(2000)
    expect(auth.status).toBe('webLoginWaiting')
    await vi.advanceTimersByTimeAsync(2000)
    expect([auth.webLoginMode, auth.status, auth.message, auth.qrImage]).toEqual([false, 'webLoginCancelled', '登录窗口已关闭', ''])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.names().filter((name) => name === 'check_web_login')).toHaveLength(2)
  })

  it('signs in and clears the web layout after the pause', async () => {
    serveProfile()
    fake.answer('open_web_login', status('webLoginOpened', '请在打开的窗口中完成 QQ 登录'))
    fake.answer('check_web_login', status('success', '登录成功', AUTH))
    const auth = useAuthStore()
    auth.dialogVisible = true
    void auth.startWebLogin()
    await vi.advanceTimersByTimeAsync(2000)
    expect([auth.loggedIn, auth.message, auth.webLoginMode]).toEqual([true, '登录成功', true])
    await vi.advanceTimersByTimeAsync(700)
    expect([auth.dialogVisible, auth.webLoginMode]).toEqual([false, false])
  })

  it('goes back to scanning without sending anything, and reopening fetches a fresh code', async () => {
    fake.answer('open_web_login', status('webLoginOpened', '请在打开的窗口中完成 QQ 登录'))
    fake.answer('check_web_login', status('webLoginWaiting', '等待登录完成…'))
    fake.answer('poll_qr_login', status('waiting', '请使用手机 QQ 扫描二维码'))
    const auth = useAuthStore()
    auth.dialogVisible = true
    void auth.startWebLogin()
    await settle()
    const sent = fake.calls.length
    auth.cancelWebLogin()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.calls.length).toBe(sent)
    expect([auth.webLoginMode, auth.status, auth.message, auth.qrImage]).toEqual([false, 'loggedOut', '使用手机 QQ 扫码登录', ''])

    auth.closeLogin()
    void auth.openLogin()
    await settle()
    expect([auth.webLoginMode, auth.qrImage]).toEqual([false, 'data:image/png;base64,QR'])
  })
})

describe('session', () => {
  it('restores a held session, and opening the dialog then fetches no code', async () => {
    serveProfile()
    fake.answer('get_login_status', status('success', '已登录', AUTH))
    const auth = useAuthStore()
    await auth.restoreSession()
    expect([auth.loggedIn, auth.message]).toEqual([true, '已登录'])
    await auth.openLogin()
    expect(auth.dialogVisible).toBe(true)
    expect(fake.names()).not.toContain('start_qr_login')
  })

  it('falls back to logged out when the restore fails', async () => {
    fake.answer('get_login_status', new Error('boom'))
    const auth = useAuthStore()
    await auth.restoreSession()
    expect([auth.status, auth.message]).toEqual(['loggedOut', '使用手机 QQ 扫码登录'])
  })

  it.each([
    ['succeeds', null],
    ['fails', new Error('退出失败')],
  ])('logout resets the store when the back end %s', async (_case, answer) => {
    serveProfile()
    fake.answer('get_login_status', status('success', '已登录', AUTH))
    fake.answer('logout_qzone', answer)
    const auth = useAuthStore()
    const recycle = useRecycleSessionStore()
    await auth.restoreSession()
    recycle.setVerified('sig', '10001')
    const done = auth.logout()
    if (answer) await expect(done).rejects.toBe('退出失败')
    else await done
    expect([auth.loggedIn, auth.user, auth.status, auth.message, auth.loading]).toEqual([false, undefined, 'loggedOut', '尚未登录', false])
    expect([recycle.pwd2sig, recycle.ownerUin]).toEqual(['', ''])
  })
})
