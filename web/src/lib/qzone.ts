// One wrapper per back-end command: the only place that spells command names and argument keys.
import { invoke } from '@/platform'

export type ArchiveCategory = 'self' | 'other' | 'guestbook'

export interface BatchRetryProgress {
  current: number
  total: number
  recovered: number
  failed: number
}

export interface ArchiveProgress {
  status: 'idle' | 'running' | 'completed' | 'cancelled' | 'limited' | 'error'
  pages: number
  fetched: number
  saved: number
  skipped: number
  message: string
  retryAt?: number | null
  batchRetry?: BatchRetryProgress | null
}

export interface ArchiveSkipItem {
  id: number
  pageNumber: number
  cursorOffset: number
  offsetAdvance: number
  error: string
  skippedAt: number
  retryCount: number
  lastRetryAt: number | null
  resolvedAt: number | null
  recoveredRecords: number
}

export interface ArchiveSkipRetryResult {
  success?: boolean
  message: string
}

export interface ArchiveSkipBatchRetryResult {
  total: number
  recovered: number
  failed: number
  recoveredRecords: number
}

// Records of later views; their fields are read where they are shown.
export type ArchiveItem = Record<string, unknown>
export type ArchiveMediaPage = Record<string, unknown>
export type ArchiveOverview = Record<string, unknown>
export type Interactor = Record<string, unknown>
export type InteractionRank = Record<string, unknown>

/** Sends a command; keys whose value is undefined are left out, so the back end sees them absent. */
function command<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const sent: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value
  }
  return invoke<T>(name, sent)
}

export const listArchivedFeeds = (limit = 100, offset = 0, category: ArchiveCategory = 'self') =>
  command<ArchiveItem[]>('list_archived_feeds', { limit, offset, category })
export const countArchivedFeeds = (category: ArchiveCategory = 'self') =>
  command<number>('count_archived_feeds', { category })
export const getArchivedFeed = (id: number) => command<ArchiveItem>('get_archived_feed', { id })
export const listArchivedMedia = (limit = 60, offset = 0, year?: number) =>
  command<ArchiveMediaPage>('list_archived_media', { limit, offset, year })
export const loadArchivedImage = (id: number, pictureIndex: number) =>
  command<string>('load_archived_image', { id, pictureIndex })
export const loadArchivedVideo = (id: number) => command<string>('load_archived_video', { id })
export const exportArchivedHtml = (category: ArchiveCategory, ids?: number[]) =>
  command<string>('export_archived_html', { category, ids })
export const deleteArchivedFeeds = (ids: number[]) => command<number>('delete_archived_feeds', { ids })
export const clearArchivedFeeds = () => command<number>('clear_archived_feeds')
export const deleteAllAppData = () => command<null>('delete_all_app_data')
export const getArchiveOverview = () => command<ArchiveOverview>('get_archive_overview')
export const listInteractors = () => command<Interactor[]>('list_interactors')
export const getInteractionRanking = (limit = 8) =>
  command<InteractionRank[]>('get_interaction_ranking', { limit })

export const startFeedArchive = (intervalMs: number) =>
  command<ArchiveProgress>('start_feed_archive', { intervalMs })
export const getArchiveProgress = () => command<ArchiveProgress>('get_archive_progress')
export const cancelFeedArchive = () => command<null>('cancel_feed_archive')
export const listArchiveSkips = () => command<ArchiveSkipItem[]>('list_archive_skips')
export const retryArchiveSkip = (id: number) => command<ArchiveSkipRetryResult>('retry_archive_skip', { id })
export const retryAllArchiveSkips = (intervalMs: number) =>
  command<ArchiveSkipBatchRetryResult>('retry_all_archive_skips', { intervalMs })
export const clearResolvedArchiveSkips = () => command<number>('clear_resolved_archive_skips')

export const openRecyclePasswordWindow = () => command<null>('open_recycle_password_window')
export const checkRecyclePassword = () => command<string | null>('check_recycle_password')
export const closeRecyclePasswordWindow = () => command<null>('close_recycle_password_window')
export const listRecycleAlbums = (pwd2sig: string) => command<unknown>('list_recycle_albums', { pwd2sig })
/** An empty `albumId` (all albums) is left out. */
export const listRecyclePhotos = (pwd2sig: string, albumId = '') =>
  command<unknown>('list_recycle_photos', { pwd2sig, albumId: albumId || undefined })
export const listQzoneAlbums = () => command<unknown>('list_qzone_albums')
export const createQzoneAlbum = (name: string) => command<unknown>('create_qzone_album', { name })
export const recoverRecycleAlbum = (pwd2sig: string, albumId: string) =>
  command<unknown>('recover_recycle_album', { pwd2sig, albumId })
export const recoverRecyclePhotos = (
  pwd2sig: string,
  sourceAlbumId: string,
  targetAlbumId: string,
  photoIds: string[],
) => command<unknown>('recover_recycle_photos', { pwd2sig, sourceAlbumId, targetAlbumId, photoIds })
export const loadRecyclePhotoPreview = (imageUrl: string) =>
  command<string>('load_recycle_photo_preview', { imageUrl })
