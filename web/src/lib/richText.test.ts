import { describe, expect, it } from 'vitest'
import { richSegments } from './richText'

describe('richSegments', () => {
  it.each([
    ['a leading colon and the blanks after it', ':  你好', [{ type: 'text', value: '你好' }]],
    ['only the first of two colons', '::x', [{ type: 'text', value: ':x' }]],
    ['a full-width colon', '：好', [{ type: 'text', value: '好' }]],
    ['an absent text', undefined, [{ type: 'text', value: '该动态没有文字内容' }]],
    ['an empty text', '', [{ type: 'text', value: '该动态没有文字内容' }]],
    ['a lone full-width colon', '：', [{ type: 'text', value: '该动态没有文字内容' }]],
    ['spaces only', '   ', [{ type: 'text', value: '   ' }]],
    ['a mention with further fields', '@{uin:123,nick:小明,who:1}', [{ type: 'mention', value: '@小明', uin: '123' }]],
    ['a mention without nickname', '@{uin:123}', [{ type: 'text', value: '@{uin:123}' }]],
    ['an emoticon', '[em]e100[/em]', [{ type: 'emoji', value: 'e100' }]],
    ['an emoticon code without its e', '[em]100[/em]', [{ type: 'text', value: '[em]100[/em]' }]],
    [
      'mixed text in order',
      '好[em]e1[/em]@{uin:1,nick:a}!',
      [
        { type: 'text', value: '好' },
        { type: 'emoji', value: 'e1' },
        { type: 'mention', value: '@a', uin: '1' },
        { type: 'text', value: '!' },
      ],
    ],
  ])('%s', (_case, input, expected) => {
    expect(richSegments(input)).toEqual(expected)
  })
})
