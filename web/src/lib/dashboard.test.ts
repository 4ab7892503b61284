import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from '@/test/fakePlatform'
import { avatarNumbers, barPercent, barScale, fetchAvatar, loadRecentPosts, postTimeText, sizeText, statusTag, type RecentPost } from './dashboard'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

beforeEach(() => fake.reset())

describe('overview texts', () => {
  it.each([
    [0, '0.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 524288, '5.5 MB'],
  ])('size of %i bytes', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text)
  })

  it.each([
    ['completed', '已完成', 'success'],
    ['running', '归档中', 'info'],
    ['error', '异常', 'danger'],
    ['cancelled', '已取消', 'warn'],
    ['limited', '频率保护', 'warn'],
    ['idle', '未开始', 'secondary'],
  ])('status %s', (status, label, severity) => {
    expect(statusTag(status)).toEqual({ label, severity })
  })

  it.each([
    [1712237760, '4月4日 21:36'],
    [1712160000, '4月4日 00:00'],
    [0, '时间未知'],
  ])('time of %i', (publishedAt, text) => {
    expect(postTimeText(publishedAt)).toBe(text)
  })

  it.each([
    ['one row fills its bar', [7], [100]],
    ['bars scale to the largest', [8, 2], [100, 25]],
    ['all zero draws empty bars', [0, 0], [0, 0]],
    ['an empty ranking', [], []],
  ])('bars: %s', (_case, counts, percents) => {
    const rows = counts.map((interactions) => ({ interactions }))
    const scale = barScale(rows)
    expect(counts.map((count) => barPercent(count, scale))).toEqual(percents)
  })
})

describe('recent posts', () => {
  const post = (id: number): RecentPost => ({ id, publishedAt: id, likeCount: 0, commentCount: 0 })

  it.each([
    ['more than three posts', 10, 7, [7, 8, 9], [9, 8, 7]],
    ['exactly three', 3, 0, [0, 1, 2], [2, 1, 0]],
    ['fewer than three', 2, 0, [0, 1], [1, 0]],
    ['none', 0, 0, [], []],
  ])('%s: counts the own posts, lists the last three and shows the newest first', async (_case, total, offset, page, shown) => {
    fake.answer('count_archived_feeds', total)
    fake.answer('list_archived_feeds', page.map(post))
    expect((await loadRecentPosts()).map((p) => p.id)).toEqual(shown)
    expect(fake.calls).toEqual([
      { name: 'count_archived_feeds', args: { category: 'self' } },
      { name: 'list_archived_feeds', args: { limit: 3, offset, category: 'self' } },
    ])
  })

  it('takes avatar numbers of authors, then ranking rows, each once and never empty', () => {
    const posts = [
      { ...post(1), authorUin: '5' },
      { ...post(2), authorUin: '' },
      { ...post(3), authorUin: null },
      { ...post(4), authorUin: '5' },
    ]
    const ranking = [{ uin: '6', nickname: '', interactions: 1, likes: 1, comments: 0 }, { uin: '5', nickname: '', interactions: 1, likes: 1, comments: 0 }]
    expect(avatarNumbers(posts, ranking)).toEqual(['5', '6'])
  })
})

describe('fetchAvatar', () => {
  it('asks the avatar store with a time stamp, the picture Accept and the QQ Zone Referer', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123)
    fake.http = () => ({ headers: [['Content-Type', 'image/jpeg']], body: new Uint8Array([1]) })
    await expect(fetchAvatar('10001')).resolves.toMatch(/^blob:/)
    expect(fake.httpCalls).toEqual([
      {
        url: 'https://qlogo4.store.qq.com/qzone/10001/10001/50?1700000000123',
        method: 'GET',
        headers: [
          ['Accept', 'image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8'],
          ['Referer', 'https://user.qzone.qq.com/'],
        ],
      },
    ])
  })

  it('keeps a number from the archive inside its path segment', async () => {
    fake.http = () => ({ headers: [['Content-Type', 'image/jpeg']] })
    await fetchAvatar('1/../x?y')
    expect(fake.httpCalls[0]!.url).toMatch(/^https:\/\/qlogo4\.store\.qq\.com\/qzone\/1%2F\.\.%2Fx%3Fy\/1%2F\.\.%2Fx%3Fy\/50\?\d+$/)
  })

  it.each([
    ['a status outside 2xx', { status: 500, headers: [['Content-Type', 'image/jpeg']] }, 'HTTP 500'],
    ['a type that is not a picture', { headers: [['Content-Type', 'text/html']] }, '无效头像类型 text/html'],
    // Unlike archived pictures, the avatar type is compared as received.
    ['an upper-case picture type', { headers: [['Content-Type', 'IMAGE/JPEG']] }, '无效头像类型 IMAGE/JPEG'],
  ])('fails on %s', async (_case, answer, message) => {
    fake.http = () => answer as never
    await expect(fetchAvatar('1')).rejects.toThrow(message)
  })

  it('takes a missing type as JPEG', async () => {
    fake.http = () => ({ headers: [] })
    await expect(fetchAvatar('1')).resolves.toMatch(/^blob:/)
  })
})
