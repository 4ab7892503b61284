import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import PrimeVue from 'primevue/config'
import { fake } from '@/test/fakePlatform'
import ContactsView from './ContactsView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const CONTACTS = [
  { uin: '10001', nickname: 'abcd', likes: 2, comments: 8, total: 10, lastAt: 1712237760 },
  { uin: '20002', nickname: '20002', likes: 5, comments: 3, total: 8, lastAt: 0 },
]

let wrapper: VueWrapper | undefined

async function mountView() {
  wrapper = mount(ContactsView, {
    global: { plugins: [PrimeVue], directives: { tooltip: {} } },
  })
  await flushPromises()
  return wrapper
}

const names = (view: VueWrapper) => view.findAll('.contact-name').map((node) => node.text())

beforeEach(() => fake.reset())
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

describe('ContactsView', () => {
  it('shows one card per contact with its counts, date and avatar', async () => {
    fake.answer('list_interactors', CONTACTS)
    const view = await mountView()
    expect(fake.calls).toEqual([{ name: 'list_interactors', args: {} }])
    expect(view.find('.archive-header p').text()).toBe('所有与你有过互动的联系人，共 2 位')
    const [first, second] = view.findAll('.contact-card')
    expect(first!.find('.contact-uin').text()).toBe('QQ 10001')
    expect(first!.find('.contact-likes').text()).toBe('2')
    expect(first!.find('.contact-comments').text()).toBe('8')
    expect(first!.find('.contact-date').text()).toBe('2024年4月4日')
    expect(first!.find('.contact-total').text()).toBe('10次互动')
    expect(first!.find('img').attributes()).toMatchObject({
      src: 'https://qlogo4.store.qq.com/qzone/10001/10001/50',
      alt: 'abcd',
      loading: 'lazy',
      referrerpolicy: 'no-referrer',
    })
    // A nickname equal to the number gets no QQ line; a time of 0 no date.
    expect(second!.find('.contact-uin').exists()).toBe(false)
    expect(second!.find('.contact-date').text()).toBe('')
  })

  it('empties the source of an avatar that fails to load', async () => {
    fake.answer('list_interactors', CONTACTS)
    const view = await mountView()
    await view.find('.contact-avatar').trigger('error')
    expect(view.findAll('.contact-avatar').map((img) => img.attributes('src'))).toEqual([
      '',
      'https://qlogo4.store.qq.com/qzone/20002/20002/50',
    ])
  })

  it('filters while the header keeps counting every contact, and names the empty search', async () => {
    fake.answer('list_interactors', CONTACTS)
    const view = await mountView()
    await view.find('.contacts-search input').setValue('ABC')
    expect(names(view)).toEqual(['abcd'])
    expect(view.find('.archive-header p').text()).toBe('所有与你有过互动的联系人，共 2 位')
    await view.find('.contacts-search input').setValue('zzz')
    expect(view.find('.empty-state').text()).toBe('没有匹配的联系人尝试更换搜索关键词。')
  })

  it('a failed refresh keeps the previous cards under the error line', async () => {
    fake.answer('list_interactors', CONTACTS, new Error('尚未登录 QQ 空间'))
    const view = await mountView()
    expect(view.find('.archive-error').exists()).toBe(false)
    await view.find('.contacts-refresh').trigger('click')
    await flushPromises()
    expect(view.find('.archive-error').text()).toBe('尚未登录 QQ 空间')
    expect(names(view)).toEqual(['abcd', '20002'])
  })

  it('logged out: the back end text and the empty state', async () => {
    fake.answer('list_interactors', new Error('尚未登录 QQ 空间'))
    const view = await mountView()
    expect(view.find('.archive-error').text()).toBe('尚未登录 QQ 空间')
    expect(view.find('.empty-state').text()).toBe(
      '暂无联系人数据请先前往任务页执行归档，归档后这里会显示与你互动过的联系人。',
    )
  })

  it('shows the loading line while the list is asked for', async () => {
    let answer: (value: unknown) => void = () => undefined
    fake.commands.set('list_interactors', () => new Promise((resolve) => (answer = resolve)))
    const view = await mountView()
    expect(view.find('.contacts-loading').text()).toBe('正在加载联系人…')
    answer(CONTACTS)
    await flushPromises()
    expect(view.find('.contacts-loading').exists()).toBe(false)
    expect(names(view)).toEqual(['abcd', '20002'])
  })
})
