import { describe, expect, it } from 'vitest'
import { contactDateText, shownContacts, showsQqLine, type Contact, type ContactSort } from './contacts'

const row = (uin: string, nickname: string, likes: number, comments: number, total: number, lastAt: number): Contact => ({
  uin,
  nickname,
  likes,
  comments,
  total,
  lastAt,
})

// Back-end order: by total, descending.
const LIST = [
  row('10001', 'abcd', 2, 8, 10, 100),
  row('20002', '小红', 5, 3, 8, 400),
  row('30003', 'Zed', 5, 1, 6, 300),
  row('40004', '小明', 1, 4, 5, 400),
]
const uins = (rows: Contact[]) => rows.map((r) => r.uin)

describe('shownContacts', () => {
  it.each([
    ['ABC finds a lower-case nickname', 'ABC', ['10001']],
    ['part of a QQ number', '000', ['10001', '20002', '30003', '40004']],
    ['a middle part of a number', '0003', ['30003']],
    ['surrounding blanks are ignored', '  小明 ', ['40004']],
    ['only spaces filter nothing', '   ', ['10001', '20002', '30003', '40004']],
    ['nothing matches', 'nobody', []],
  ])('search: %s', (_case, search, expected) => {
    expect(uins(shownContacts(LIST, search, 'total'))).toEqual(expected)
  })

  it.each<[ContactSort, string[]]>([
    ['total', ['10001', '20002', '30003', '40004']],
    // Equal likes: the larger total first.
    ['likes', ['20002', '30003', '10001', '40004']],
    ['comments', ['10001', '40004', '20002', '30003']],
    // Equal times keep the back end's order.
    ['lastAt', ['20002', '40004', '30003', '10001']],
  ])('sort by %s', (sort, expected) => {
    expect(uins(shownContacts(LIST, '', sort))).toEqual(expected)
  })

  it('leaves the loaded list in its order', () => {
    const copy = LIST.slice()
    shownContacts(LIST, '', 'likes')
    expect(LIST).toEqual(copy)
  })
})

describe('contact texts', () => {
  it.each([
    [1712237760, '2024年4月4日'],
    [0, ''],
  ])('date of %i', (lastAt, text) => {
    expect(contactDateText(lastAt)).toBe(text)
  })

  it.each([
    [{ uin: '1', nickname: '小明' }, true],
    [{ uin: '1', nickname: '1' }, false],
    [{ uin: '1', nickname: '' }, false],
  ])('QQ line for %o', (contact, shown) => {
    expect(showsQqLine(contact)).toBe(shown)
  })
})
