// Records and texts of the media timeline, kept apart from the component.

export interface ArchiveMediaItem {
  key: string
  dynamicId: number
  mediaType: 'photo' | 'video'
  pictureIndex?: number | null
  url: string
  coverUrl?: string | null
  publishedAt?: number | null
  authorUin?: string | null
  authorName?: string | null
  content?: string | null
}

export interface ArchiveMediaPage {
  items: ArchiveMediaItem[]
  total: number
  years: number[]
}

export const MEDIA_PAGE_SIZE = 60

export interface YearOption {
  label: string
  value: number
}

/** "全部年份" (0) first, then the archive's years in the order the back end gave them. */
export function yearOptions(years: number[]): YearOption[] {
  return [{ label: '全部年份', value: 0 }, ...years.map((year) => ({ label: `${year} 年`, value: year }))]
}

/** The local calendar year of a Unix time, or an empty text when the time is unknown. */
export function localYear(seconds: number | null | undefined): string {
  return seconds ? String(new Date(seconds * 1000).getFullYear()) : ''
}

/** The address a tile loads its picture from: the photo itself, or the video's cover (maybe none). */
export function tileImage(item: ArchiveMediaItem): string | undefined {
  return (item.mediaType === 'video' ? item.coverUrl : item.url) || undefined
}

export function emptyWallText(year: number): string {
  return year !== 0 ? `${year} 年没有归档照片或视频` : '完成动态归档后，照片和视频会显示在这里'
}
