import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from '@/test/fakePlatform'
import * as qzone from './qzone'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

beforeEach(() => fake.reset())

describe('command wrappers', () => {
  it.each([
    ['list_archived_media without a year', () => qzone.listArchivedMedia(), 'list_archived_media', { limit: 60, offset: 0 }],
    ['list_archived_media with a year', () => qzone.listArchivedMedia(30, 60, 2021), 'list_archived_media', { limit: 30, offset: 60, year: 2021 }],
    ['list_archived_feeds defaults', () => qzone.listArchivedFeeds(), 'list_archived_feeds', { limit: 100, offset: 0, category: 'self' }],
    ['count_archived_feeds default', () => qzone.countArchivedFeeds(), 'count_archived_feeds', { category: 'self' }],
    ['get_interaction_ranking default', () => qzone.getInteractionRanking(), 'get_interaction_ranking', { limit: 8 }],
    ['start_feed_archive', () => qzone.startFeedArchive(3000), 'start_feed_archive', { intervalMs: 3000 }],
    ['cancel_feed_archive', () => qzone.cancelFeedArchive(), 'cancel_feed_archive', {}],
    ['list_recycle_photos of all albums', () => qzone.listRecyclePhotos('sig', ''), 'list_recycle_photos', { pwd2sig: 'sig' }],
    ['list_recycle_photos of one album', () => qzone.listRecyclePhotos('sig', ' '), 'list_recycle_photos', { pwd2sig: 'sig', albumId: ' ' }],
    ['load_archived_image', () => qzone.loadArchivedImage(7, 2), 'load_archived_image', { id: 7, pictureIndex: 2 }],
    [
      'recover_recycle_photos',
      () => qzone.recoverRecyclePhotos('sig', 'a1', 'a2', ['p1', 'p2']),
      'recover_recycle_photos',
      { pwd2sig: 'sig', sourceAlbumId: 'a1', targetAlbumId: 'a2', photoIds: ['p1', 'p2'] },
    ],
  ])('%s', async (_case, call, name, args) => {
    fake.commands.set(name, () => null)
    await call()
    expect(fake.calls).toEqual([{ name, args }])
    // Keys left out must be absent, not present with undefined or null.
    expect(Object.keys(fake.calls[0]!.args)).toEqual(Object.keys(args))
  })
})
