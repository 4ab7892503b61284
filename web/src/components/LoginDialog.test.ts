import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { buttonByText, find, mountWith } from '@/test/mountWith'
import { useAuthStore } from '@/stores/auth'
import LoginDialog from './LoginDialog.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

let wrapper: VueWrapper

async function showDialog(state: Partial<ReturnType<typeof useAuthStore>>) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const auth = useAuthStore()
  Object.assign(auth, { dialogVisible: true, ...state })
  wrapper = (await mountWith(LoginDialog, { pinia })).wrapper
  await flushPromises()
  return auth
}

beforeEach(() => fake.reset())

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

describe('login dialog', () => {
  it.each([
    ['expired', { status: 'expired', message: '二维码已失效，请刷新后重试', qrImage: 'data:image/png;base64,QR' }, true],
    ['error', { status: 'error', message: '请先获取登录二维码' }, true],
    ['waiting', { status: 'waiting', message: '请使用手机 QQ 扫描二维码', qrImage: 'data:image/png;base64,QR' }, false],
  ])('%s: muted frame and refresh button shown: %s', async (_case, state, muted) => {
    await showDialog(state)
    expect(find('.qr-frame')!.classList.contains('qr-muted')).toBe(muted)
    expect(buttonByText('刷新二维码') !== undefined).toBe(muted)
    expect(find('.login-status')!.classList.contains(`status-${state.status}`)).toBe(true)
    expect(find('.login-status')!.textContent).toBe(state.message)
  })

  it('covers a scanned code with the check veil', async () => {
    await showDialog({ status: 'scanned', message: '已扫码，请在手机上确认登录', qrImage: 'data:image/png;base64,QR' })
    expect(find('.qr-scanned')).not.toBeNull()
    expect(find<HTMLImageElement>('.qr-image')!.alt).toBe('QQ 登录二维码')
  })

  it('shows the placeholder and the password button after a cancelled web login', async () => {
    await showDialog({ status: 'webLoginCancelled', message: '登录窗口已关闭' })
    expect(find('.qr-placeholder.pi-qrcode')).not.toBeNull()
    expect(find('.qr-image')).toBeNull()
    expect(buttonByText('使用 QQ 账号密码登录')).toBeDefined()
  })

  it('has no password login on mobile platforms', async () => {
    fake.os = 'ios'
    await showDialog({ status: 'waiting', message: '请使用手机 QQ 扫描二维码' })
    expect(buttonByText('使用 QQ 账号密码登录')).toBeUndefined()
  })

  it.each([
    ['webLoginWaiting', '返回扫码登录', '重试网页登录'],
    ['error', '重试网页登录', '返回扫码登录'],
  ])('web layout in %s offers %s', async (status, shown, hidden) => {
    await showDialog({ webLoginMode: true, status, message: 'x' })
    expect(find('.pi-desktop')).not.toBeNull()
    expect(buttonByText(shown)).toBeDefined()
    expect(buttonByText(hidden)).toBeUndefined()
  })

  it('closing the dialog abandons the flow', async () => {
    const auth = await showDialog({ status: 'waiting', message: '请使用手机 QQ 扫描二维码' })
    find<HTMLButtonElement>('.login-dialog .p-dialog-close-button')!.click()
    await flushPromises()
    expect(auth.dialogVisible).toBe(false)
  })
})
