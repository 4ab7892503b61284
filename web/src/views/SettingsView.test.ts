import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import PrimeVue from 'primevue/config'
import { fake } from '@/test/fakePlatform'
import { useAuthStore } from '@/stores/auth'
import SettingsView from './SettingsView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const KEY = 'ostrevane-page-interval'
const REFUSAL = '归档任务运行时不能删除数据，请先取消任务'

let wrapper: VueWrapper | undefined

async function mountView() {
  wrapper = mount(SettingsView, { global: { plugins: [PrimeVue] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

function signIn() {
  const auth = useAuthStore()
  auth.status = 'success'
  auth.user = { uin: '10001', nickname: '小明' }
}

const field = (view: VueWrapper) => view.find<HTMLInputElement>('.interval-input input')
const inBody = (selector: string) => document.body.querySelector<HTMLElement>(selector)

async function openDeleteDialog(view: VueWrapper) {
  await view.find('.delete-all-button').trigger('click')
  await flushPromises()
}

async function confirmDelete() {
  inBody('.delete-confirm')!.click()
  await flushPromises()
}

beforeEach(() => {
  fake.reset()
  localStorage.clear()
  setActivePinia(createPinia())
  fake.services.set('app.version', () => '1.0.3')
  fake.commands.set('logout_qzone', () => null)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('SettingsView', () => {
  it.each([
    ['1500', '2000'],
    ['45000', '30000'],
    ['4500', '4500'],
    ['', '3000'],
  ])('typing %j leaves %s shown and stored', async (typed, expected) => {
    localStorage.setItem(KEY, '5000')
    const view = await mountView()
    await field(view).setValue(typed)
    await field(view).trigger('blur')
    await flushPromises()
    expect(localStorage.getItem(KEY)).toBe(expected)
    expect(field(view).element.value).toBe(`${expected} ms`)
  })

  it('an emptied field that showed 3000 shows 3000 again', async () => {
    const view = await mountView()
    expect(field(view).element.value).toBe('3000 ms')
    await field(view).setValue('')
    await field(view).trigger('blur')
    await flushPromises()
    expect(field(view).element.value).toBe('3000 ms')
    expect(localStorage.getItem(KEY)).toBe('3000')
  })

  it.each([
    ['.p-inputnumber-increment-button', '2000', '2500'],
    ['.p-inputnumber-decrement-button', '2000', '2000'],
    ['.p-inputnumber-increment-button', '30000', '30000'],
  ])('%s steps %s by 500 within the range', async (button, start, expected) => {
    localStorage.setItem(KEY, start)
    const view = await mountView()
    await view.find(button).trigger('mousedown')
    await view.find(button).trigger('mouseup')
    await flushPromises()
    expect(localStorage.getItem(KEY)).toBe(expected)
    expect(field(view).element.value).toBe(`${expected} ms`)
  })

  it.each([
    ['1.0.3', 'v1.0.3'],
    [new Error('no version'), '版本未知'],
  ])('version %s reads %s', async (answer, badge) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    fake.services.set('app.version', () => {
      if (answer instanceof Error) throw answer.message
      return answer
    })
    const view = await mountView()
    expect(view.find('.version-badge').text()).toBe(badge)
    if (answer instanceof Error) expect(errors).toHaveBeenCalledWith('读取应用版本失败', 'no version')
  })

  it('shows the account and signs out without leaving', async () => {
    signIn()
    const view = await mountView()
    expect(view.find('.account-setting p').text()).toBe('小明（QQ 10001）')
    await view.find('.logout-button').trigger('click')
    await flushPromises()
    expect(fake.names()).toContain('logout_qzone')
    expect(view.find('.account-setting p').text()).toBe('尚未登录 QQ 空间')
    expect(view.find('.login-button').text()).toBe('登录')
  })

  it('deletes everything: dialog closed, signed out, interval back to 3000, disclaimer kept', async () => {
    localStorage.setItem(KEY, '6000')
    localStorage.setItem('ostrevane-disclaimer', '1')
    fake.commands.set('delete_all_app_data', () => null)
    signIn()
    const view = await mountView()
    await openDeleteDialog(view)
    expect(inBody('.delete-dialog')!.textContent).toContain('所有账号的本地归档和媒体缓存都将被永久删除。')
    await confirmDelete()

    expect(fake.names()).toEqual(['delete_all_app_data', 'logout_qzone'])
    expect(inBody('.delete-dialog')).toBeNull()
    expect(view.find('.account-setting p').text()).toBe('尚未登录 QQ 空间')
    expect(field(view).element.value).toBe('3000 ms')
    expect(localStorage.getItem(KEY) ?? '3000').toBe('3000')
    expect(localStorage.getItem('ostrevane-disclaimer')).toBe('1')
    expect(view.find('.archive-error').exists()).toBe(false)
  })

  it('a refusal keeps the dialog open, shows the text and changes nothing else', async () => {
    localStorage.setItem(KEY, '6000')
    fake.answer('delete_all_app_data', new Error(REFUSAL))
    signIn()
    const view = await mountView()
    await openDeleteDialog(view)
    await confirmDelete()

    expect(view.find('.archive-error').text()).toBe(REFUSAL)
    expect(inBody('.delete-dialog')).not.toBeNull()
    expect(localStorage.getItem(KEY)).toBe('6000')
    expect(field(view).element.value).toBe('6000 ms')
    expect(fake.names()).toEqual(['delete_all_app_data'])
    expect(view.find('.account-setting p').text()).toBe('小明（QQ 10001）')
  })

  it('cannot be closed or cancelled while deleting', async () => {
    let finish: (value: unknown) => void = () => undefined
    fake.commands.set('delete_all_app_data', () => new Promise((resolve) => (finish = resolve)))
    const view = await mountView()
    await openDeleteDialog(view)
    expect(inBody('.delete-dialog .p-dialog-close-button')).not.toBeNull()
    await confirmDelete()
    expect(inBody('.delete-dialog .p-dialog-close-button')).toBeNull()
    expect(inBody('.delete-cancel')!.hasAttribute('disabled')).toBe(true)
    finish(null)
    await flushPromises()
    expect(inBody('.delete-dialog')).toBeNull()
  })

  it('opens the privacy notice and closes it with "我已了解"', async () => {
    const view = await mountView()
    await view.find('.privacy-button').trigger('click')
    await flushPromises()
    expect(inBody('.privacy-dialog')!.textContent).toContain('Ostrevane是一款本地归档工具。我们重视你的账号与空间内容安全。')
    inBody('.privacy-close')!.click()
    await flushPromises()
    expect(inBody('.privacy-dialog')).toBeNull()
  })
})
