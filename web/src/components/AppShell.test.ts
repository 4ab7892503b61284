import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { buttonByText, find, mountWith } from '@/test/mountWith'
import { useAuthStore } from '@/stores/auth'
import AppShell from './AppShell.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

let wrapper: VueWrapper

async function mountShell(path = '/', loggedIn = true) {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (loggedIn) {
    const auth = useAuthStore()
    auth.status = 'success'
    auth.user = { uin: '10001', nickname: '小明' }
  }
  const mounted = await mountWith(AppShell, { path, pinia, props: { pageTitle: '概览' } })
  wrapper = mounted.wrapper
  return mounted
}

async function openPopover() {
  await wrapper.find('.account-chip').trigger('click')
  await flushPromises()
}

beforeEach(() => {
  fake.reset()
  fake.answer('start_qr_login', { qrImage: 'data:image/png;base64,QR' })
})

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

describe('shell', () => {
  it.each([
    ['/contacts', true],
    ['/settings', true],
    ['/', false],
    ['/tasks', false],
    ['/recycle-bin', false],
  ])('highlights "更多" on %s: %s', async (path, active) => {
    await mountShell(path)
    expect(wrapper.find('.mobile-more-button').classes('is-active')).toBe(active)
  })

  it('expands from the brand mark only while collapsed; the collapse button collapses', async () => {
    await mountShell()
    const shell = () => wrapper.find('.app-shell')
    expect(shell().classes()).toContain('sidebar-collapsed')
    await wrapper.find('.brand-mark').trigger('click')
    expect(shell().classes()).not.toContain('sidebar-collapsed')
    await wrapper.find('.brand-mark').trigger('click')
    expect(shell().classes()).not.toContain('sidebar-collapsed')
    await wrapper.find('.sidebar-collapse-button').trigger('click')
    expect(shell().classes()).toContain('sidebar-collapsed')
  })

  it('opens the login dialog, not the popover, when logged out', async () => {
    await mountShell('/', false)
    expect(wrapper.find('.account-chip').text()).toContain('尚未登录')
    await openPopover()
    expect(find('.login-dialog')).not.toBeNull()
    expect(find('.account-popover')).toBeNull()
    expect(fake.names()).toContain('start_qr_login')
  })

  it('logs out once on a double click and goes home', async () => {
    const { router } = await mountShell('/tasks')
    let release!: () => void
    fake.commands.set('logout_qzone', () => new Promise<void>((resolve) => (release = resolve)))
    await openPopover()
    const logout = buttonByText('退出登录')!
    logout.click()
    logout.click()
    release()
    await flushPromises()
    expect(fake.names().filter((name) => name === 'logout_qzone')).toHaveLength(1)
    expect(router.currentRoute.value.path).toBe('/')
    expect(wrapper.find('.account-chip').text()).toContain('尚未登录')
  })

  it('keeps the route when the logout fails', async () => {
    const { router } = await mountShell('/tasks')
    fake.answer('logout_qzone', new Error('退出失败'))
    await openPopover()
    buttonByText('退出登录')!.click()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/tasks')
  })

  it('closes the drawer when the window widens into the desktop layout', async () => {
    const listeners: ((event: { matches: boolean }) => void)[] = []
    vi.stubGlobal('matchMedia', () => ({ matches: false, addEventListener: (_: string, f: (event: { matches: boolean }) => void) => listeners.push(f), removeEventListener: () => undefined }))
    try {
      await mountShell()
      await wrapper.find('.mobile-more-button').trigger('click')
      await flushPromises()
      expect(document.body.querySelector('.mobile-more-drawer')).not.toBeNull()
      listeners.forEach((f) => f({ matches: false }))
      await flushPromises()
      expect(document.body.querySelector('.mobile-more-drawer')).not.toBeNull()
      listeners.forEach((f) => f({ matches: true }))
      await flushPromises()
      await new Promise((resolve) => setTimeout(resolve, 400))
      expect(document.body.querySelector('.mobile-more-drawer')).toBeNull()
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it.each([
    ['android', false],
    ['linux', true],
  ])('offers "QQ 空间" in the popover on %s: %s', async (os, shown) => {
    fake.os = os
    await mountShell()
    await openPopover()
    expect(buttonByText('QQ 空间') !== undefined).toBe(shown)
  })

  it.each([
    ['creates the window when none is open', [], () => null, ['window.list', 'window.create']],
    ['focuses an open window', ['main', 'qzone-browser'], () => null, ['window.list', 'window.focus']],
    ['falls back to the browser when focusing is refused', ['main', 'qzone-browser'], () => Promise.reject('refused'), ['window.list', 'window.focus', 'opener.open']],
    ['falls back to the browser when the creation cannot be sent', [], () => null, ['window.list', 'opener.open'], 'unsendable'],
    ['does not report a creation that fails after being sent', [], () => null, ['window.list', 'window.create'], 'fails'],
  ])('QQ Zone window: %s', async (_case, labels, focus, services, creation = 'works') => {
    fake.services.set('window.list', () => labels)
    fake.services.set('window.focus', focus)
    fake.services.set('window.create', () => (creation === 'fails' ? Promise.reject('no display') : null))
    if (creation === 'unsendable') fake.unsendable.add('window.create')
    fake.services.set('opener.open', () => null)
    await mountShell()
    await openPopover()
    buttonByText('QQ 空间')!.click()
    await flushPromises()
    expect(fake.serviceCalls.map((call) => call.name)).toEqual(services)
    const create = fake.serviceCalls.find((call) => call.name === 'window.create')
    if (create) {
      expect(create.args).toEqual({
        label: 'qzone-browser',
        url: 'https://user.qzone.qq.com/10001',
        title: 'QQ 空间',
        width: 1000,
        height: 720,
        minWidth: 480,
        minHeight: 500,
        center: true,
      })
    }
    const opened = fake.serviceCalls.find((call) => call.name === 'opener.open')
    if (opened) expect(opened.args).toEqual({ url: 'https://user.qzone.qq.com/10001' })
  })
})
