// Reading QQ Zone's recycle-bin and album answers, which the back end passes through as they came:
// the same list and field may sit under several names, in `data` or at the top level.

export interface RecycleAlbumItem {
  id: string
  name: string
  count: number
}

export interface RecyclePhotoItem {
  id: string
  sourceAlbumId: string
  name: string
  url?: string
  deletedAt?: string
}

type Entry = Record<string, unknown>

const isObject = (value: unknown): value is Entry =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

/** The first array under one of `keys`, looked up in `data` first, then at the top level. */
export function entryList(answer: unknown, keys: string[]): Entry[] {
  const top = isObject(answer) ? answer : {}
  const data = isObject(top.data) ? top.data : {}
  for (const key of keys) {
    const value = data[key] ?? top[key]
    if (Array.isArray(value)) return value.map((entry) => (isObject(entry) ? entry : {}))
  }
  return []
}

/** The first of `keys` that is present and not null, as text; a present empty text wins. */
export function fieldText(entry: unknown, keys: string[]): string {
  if (!isObject(entry)) return ''
  for (const key of keys) {
    const value = entry[key]
    if (value === undefined || value === null) continue
    return typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value)
  }
  return ''
}

export function readAlbums(answer: unknown): RecycleAlbumItem[] {
  return entryList(answer, ['album', 'albums', 'albumList'])
    .map((entry) => {
      const countText = fieldText(entry, ['num', 'photoNum', 'total']).trim()
      const count = countText === '' ? 0 : Number(countText)
      return {
        id: fieldText(entry, ['albumid', 'albumId', 'id']),
        name: fieldText(entry, ['name', 'albumname', 'title']) || '未命名相册',
        count: Number.isFinite(count) ? count : 0,
      }
    })
    .filter((album) => album.id !== '')
}

export function readPhotos(answer: unknown, albumId: string): RecyclePhotoItem[] {
  return entryList(answer, ['photo', 'photos', 'photoList', 'list'])
    .map((entry) => {
      const photo: RecyclePhotoItem = {
        id: fieldText(entry, ['lloc', 'photoId', 'photoid', 'id']),
        sourceAlbumId: fieldText(entry, ['albumid', 'albumId']) || albumId,
        name: fieldText(entry, ['name', 'photoName', 'title']) || '照片',
      }
      const url = fieldText(entry, ['pre', 'url', 'origin_url', 'rawUrl'])
      const deletedAt = fieldText(entry, ['modifytime', 'deleteTime', 'deltime'])
      if (url) photo.url = url
      if (deletedAt) photo.deletedAt = deletedAt
      return photo
    })
    .filter((photo) => photo.id !== '')
}

/** Whether a listed photo's picture should be fetched through the back end. */
export const needsPreview = (photo: RecyclePhotoItem) => photo.url !== undefined && !photo.url.startsWith('data:')

/** Whether a preview answer is the data URL the back end builds; nothing else becomes a picture. */
export const isPreviewAnswer = (answer: unknown): answer is string =>
  typeof answer === 'string' && answer.startsWith('data:')

export interface RestoreGroup {
  sourceAlbumId: string
  photoIds: string[]
}

/** The selected photos, in list order, grouped by their source album in order of first occurrence. */
export function groupSelected(photos: RecyclePhotoItem[], selection: string[]): RestoreGroup[] {
  const chosen = new Set(selection)
  const groups = new Map<string, string[]>()
  for (const photo of photos) {
    if (!chosen.has(photo.id)) continue
    const ids = groups.get(photo.sourceAlbumId) ?? []
    ids.push(photo.id)
    groups.set(photo.sourceAlbumId, ids)
  }
  return [...groups].map(([sourceAlbumId, photoIds]) => ({ sourceAlbumId, photoIds }))
}

/** The new album's id as a creation reply may carry it, when no album list shows it yet. */
export function createdAlbumId(reply: unknown): string {
  const top = isObject(reply) ? reply : undefined
  const data = top && isObject(top.data) ? top.data : undefined
  const places = [top, data, data && isObject(data.album) ? data.album : undefined, top && isObject(top.album) ? top.album : undefined]
  for (const place of places) {
    const id = place ? fieldText(place, ['albumid', 'albumId', 'id']) : ''
    if (id) return id
  }
  return ''
}
