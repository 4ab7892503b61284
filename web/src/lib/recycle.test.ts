import { describe, expect, it } from 'vitest'
import { createdAlbumId, entryList, groupSelected, readAlbums, readPhotos } from './recycle'

describe('reading recycle-bin answers', () => {
  it('takes the first array under the keys, from data before the top level', () => {
    expect(entryList({ data: { album: null, albums: [{ a: 1 }, 3] }, album: [{ b: 2 }] }, ['album', 'albums'])).toEqual([
      { b: 2 },
    ])
    expect(entryList({ data: { albums: [{ a: 1 }, 3] } }, ['album', 'albums'])).toEqual([{ a: 1 }, {}])
    expect(entryList({ data: { album: 'no' } }, ['album'])).toEqual([])
    expect(entryList(null, ['album'])).toEqual([])
  })

  it('reads albums: the first present id wins even when empty, numbers become text, counts read leniently', () => {
    const answer = {
      data: {
        album: [
          { albumid: '', id: 7, name: '丢弃' },
          { albumId: 12, name: '旅行', num: '5' },
          { id: 'a3', title: '', num: 'many' },
          { id: 'a4', albumname: '空', photoNum: 0 },
        ],
      },
    }
    expect(readAlbums(answer)).toEqual([
      { id: '12', name: '旅行', count: 5 },
      { id: 'a3', name: '未命名相册', count: 0 },
      { id: 'a4', name: '空', count: 0 },
    ])
  })

  it('reads photos with their album falling back to the listed one', () => {
    const answer = {
      data: {
        photos: [
          { lloc: 'p1', pre: 'https://a2.qpic.cn/p1', modifytime: '2024-05-01 10:00:00' },
          { photoId: 'p2', albumid: 'V1', name: '海边', url: '' },
          { name: '没有编号' },
        ],
      },
    }
    expect(readPhotos(answer, '9')).toEqual([
      { id: 'p1', sourceAlbumId: '9', name: '照片', url: 'https://a2.qpic.cn/p1', deletedAt: '2024-05-01 10:00:00' },
      { id: 'p2', sourceAlbumId: 'V1', name: '海边' },
    ])
    expect(readPhotos(answer, '')[0]!.sourceAlbumId).toBe('')
  })

  it('groups the selection by source album in list order', () => {
    const photos = [
      { id: 'a', sourceAlbumId: '11', name: '' },
      { id: 'b', sourceAlbumId: '12', name: '' },
      { id: 'c', sourceAlbumId: '11', name: '' },
      { id: 'd', sourceAlbumId: '12', name: '' },
    ]
    expect(groupSelected(photos, ['c', 'b', 'a', 'gone'])).toEqual([
      { sourceAlbumId: '11', photoIds: ['a', 'c'] },
      { sourceAlbumId: '12', photoIds: ['b'] },
    ])
  })

  it.each([
    ['the reply itself', { albumid: 'r1' }, 'r1'],
    ['its data', { id: '', data: { albumId: 'r2' } }, 'r2'],
    ['the album of its data', { data: { album: { albumId: 'r3' } } }, 'r3'],
    ['its album', { data: 'x', album: { id: 8 } }, '8'],
    ['nowhere', { code: 0, data: { name: '新相册' } }, ''],
  ])('finds a created album id in %s', (_case, reply, id) => {
    expect(createdAlbumId(reply)).toBe(id)
  })
})
