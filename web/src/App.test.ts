import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { fake } from '@/test/fakePlatform'
import { buttonByText, find, mountWith, pageText } from '@/test/mountWith'
import App from './App.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const KEY = 'ostrevane-disclaimer'
let unmount: (() => void) | undefined

async function mountApp(path = '/') {
  const mounted = await mountWith(App, { path })
  unmount = () => mounted.wrapper.unmount()
  await flushPromises()
  return mounted
}

beforeEach(() => {
  fake.reset()
  localStorage.clear()
  fake.answer('get_login_status', { status: 'loggedOut', message: '尚未登录', auth: null })
})

afterEach(() => {
  unmount?.()
  document.body.innerHTML = ''
})

describe('disclaimer gate', () => {
  it.each([[null], ['2025-01-01-v0'], ['2026-07-18-v1 ']])('asks for consent when the stored value is %j', async (stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored)
    await mountApp()
    expect(find('.disclaimer-gate')).not.toBeNull()
    expect(find('.disclaimer-dialog')).not.toBeNull()
    expect(find('.app-shell')).toBeNull()
    expect(fake.names()).not.toContain('get_login_status')
    expect(find('.disclaimer-content')!.querySelectorAll('section')).toHaveLength(10)
  })

  it('enters only once the box is ticked, stores the version and restores the session', async () => {
    await mountApp('/settings')
    const accept = buttonByText('同意并进入')!
    expect(accept.disabled).toBe(true)
    const box = find<HTMLInputElement>('#accept-disclaimer')!
    box.click()
    await flushPromises()
    expect(accept.disabled).toBe(false)
    box.click()
    await flushPromises()
    expect(accept.disabled).toBe(true)
    box.click()
    await flushPromises()
    accept.click()
    await flushPromises()
    expect(localStorage.getItem(KEY)).toBe('2026-07-18-v1')
    expect(find('.disclaimer-dialog')).toBeNull()
    expect(find('.topbar h1')!.textContent).toBe('设置')
    expect(fake.names()).toEqual(['get_login_status'])
  })

  it.each([
    ['exit_app answers', () => null, []],
    ['exit_app fails, closing is refused', () => Promise.reject('no'), ['window.close']],
  ])('refusing: %s', async (_case, exitAnswer, services) => {
    fake.commands.set('exit_app', exitAnswer)
    await mountApp()
    buttonByText('不同意并退出')!.click()
    await flushPromises()
    expect(fake.calls.find((call) => call.name === 'exit_app')?.args).toEqual({})
    expect(fake.serviceCalls.map((call) => call.name)).toEqual(services)
    expect(localStorage.getItem(KEY)).toBeNull()
    expect(find('.disclaimer-dialog')).not.toBeNull()
  })

  it('shows the shell with an empty content area and the product name on an unknown route', async () => {
    localStorage.setItem(KEY, '2026-07-18-v1')
    await mountApp('/nowhere')
    expect(find('.topbar h1')!.textContent).toBe('Ostrevane')
    expect(find('.page-content')!.querySelector('div')).toBeNull()
    expect(fake.names()).toEqual(['get_login_status'])
    expect(pageText()).toContain('尚未登录')
  })
})
