import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import QzoneText from './QzoneText.vue'

describe('QzoneText', () => {
  it.each([
    '<img src=x onerror="window.hit=1">',
    '<script>window.hit=1</script>',
    '&lt;b&gt; & <b>bold</b>',
  ])('shows markup in a post as text: %s', (value) => {
    const wrapper = mount(QzoneText, { props: { value } })
    expect(wrapper.text()).toBe(value)
    expect(wrapper.findAll('img, script, b')).toHaveLength(0)
  })

  it('renders text, emoticon and mention as their own elements', () => {
    const wrapper = mount(QzoneText, { props: { value: '好[em]e1[/em]@{uin:1,nick:<i>a</i>}!' } })
    const [text, emoji, mention, tail] = wrapper.findAll('span, img')
    expect(text!.attributes()).toEqual({})
    expect(text!.text()).toBe('好')
    expect(emoji!.attributes()).toMatchObject({
      class: 'qzone-emoji',
      src: 'https://qzonestyle.gtimg.cn/qzone/em/e1.gif',
      alt: '[QQ 表情 e1]',
      title: 'QQ 表情 e1',
      loading: 'lazy',
      referrerpolicy: 'no-referrer',
    })
    expect(mention!.classes()).toEqual(['qzone-mention'])
    expect(mention!.attributes('title')).toBe('QQ 1')
    expect(mention!.text()).toBe('@<i>a</i>')
    expect(mention!.find('i').exists()).toBe(false)
    expect(tail!.text()).toBe('!')
  })

  it('falls back to PNG, then to "[表情]" for every occurrence of the code', async () => {
    const wrapper = mount(QzoneText, { props: { value: '[em]e9[/em]x[em]e9[/em][em]e2[/em]' } })
    const sources = () => wrapper.findAll('img').map((img) => img.attributes('src'))
    // Both GIFs of e9 fail before the switch: the second must not count as the PNG failing.
    const [first, second] = wrapper.findAll('img')
    void first!.trigger('error')
    await second!.trigger('error')
    expect(sources()).toEqual([
      'https://qzonestyle.gtimg.cn/qzone/em/e9.png',
      'https://qzonestyle.gtimg.cn/qzone/em/e9.png',
      'https://qzonestyle.gtimg.cn/qzone/em/e2.gif',
    ])
    await wrapper.findAll('img')[1]!.trigger('error')
    expect(sources()).toEqual(['https://qzonestyle.gtimg.cn/qzone/em/e2.gif'])
    const missing = wrapper.findAll('.qzone-emoji-missing')
    expect(missing.map((span) => [span.text(), span.attributes('title')])).toEqual([
      ['[表情]', 'QQ 表情 e9'],
      ['[表情]', 'QQ 表情 e9'],
    ])
  })

  it('starts each rendering with fresh emoticon state', async () => {
    const first = mount(QzoneText, { props: { value: '[em]e9[/em]' } })
    await first.find('img').trigger('error')
    const second = mount(QzoneText, { props: { value: '[em]e9[/em]' } })
    expect(second.find('img').attributes('src')).toBe('https://qzonestyle.gtimg.cn/qzone/em/e9.gif')
  })
})
