// Texts, scales and loading steps of the overview page, kept apart from the component.
import { httpFetch } from '@/platform'
import { headerValue } from './bytes'
import { PICTURE_ACCEPT, PICTURE_REFERER } from './archiveImage'
import { avatarStoreUrl } from './pictureHosts'
import { countArchivedFeeds, listArchivedFeeds, type ArchiveProgress } from './qzone'

export interface OverviewCounts {
  dynamics: number
  pictures: number
  comments: number
  likes: number
  databaseBytes: number
}

export interface RecentPost {
  id: number
  authorUin?: string | null
  authorName?: string | null
  content?: string | null
  publishedAt: number
  likeCount: number
  commentCount: number
}

export interface RankRow {
  uin: string
  nickname: string
  interactions: number
  likes: number
  comments: number
}

export const RECENT_POSTS = 3
export const RANKING_ROWS = 8

export function emptyOverview(): OverviewCounts {
  return { dynamics: 0, pictures: 0, comments: 0, likes: 0, databaseBytes: 0 }
}

export function sizeText(bytes: number): string {
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`
}

export const DASHBOARD_STATUS: Record<ArchiveProgress['status'], { label: string; severity: string }> = {
  completed: { label: '已完成', severity: 'success' },
  running: { label: '归档中', severity: 'info' },
  error: { label: '异常', severity: 'danger' },
  cancelled: { label: '已取消', severity: 'warn' },
  limited: { label: '频率保护', severity: 'warn' },
  idle: { label: '未开始', severity: 'secondary' },
}

export function statusTag(status: string): { label: string; severity: string } {
  return DASHBOARD_STATUS[status as ArchiveProgress['status']] ?? DASHBOARD_STATUS.idle
}

export function postTimeText(publishedAt: number | null | undefined): string {
  if (!publishedAt) return '时间未知'
  return new Date(publishedAt * 1000).toLocaleString('zh-CN', {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  })
}

export function authorText(post: Pick<RecentPost, 'authorName' | 'authorUin'>): string {
  return post.authorName || post.authorUin || '我'
}

export function barScale(rows: Pick<RankRow, 'interactions'>[]): number {
  return Math.max(1, ...rows.map((row) => row.interactions))
}

export function barPercent(interactions: number, scale: number): number {
  return (interactions / scale) * 100
}

/**
 * The newest posts of the account's own category, newest first. The list command answers oldest
 * first, so the count tells where the last page of `RECENT_POSTS` posts starts.
 */
export async function loadRecentPosts(): Promise<RecentPost[]> {
  const total = await countArchivedFeeds('self')
  const offset = Math.max(0, total - RECENT_POSTS)
  const posts = (await listArchivedFeeds(RECENT_POSTS, offset, 'self')) as unknown as RecentPost[]
  return posts.slice(-RECENT_POSTS).reverse()
}

/** Avatar numbers in showing order: recent-post authors first, then ranking rows, each once. */
export function avatarNumbers(posts: RecentPost[], ranking: RankRow[]): string[] {
  const numbers = [...posts.map((post) => post.authorUin ?? ''), ...ranking.map((row) => row.uin)]
  return [...new Set(numbers.filter((uin) => uin !== ''))]
}

/** One avatar from QQ's avatar store as an object URL; the caller revokes it. */
export async function fetchAvatar(uin: string): Promise<string> {
  // The time stamp keeps a cached copy from being reused.
  const response = await httpFetch({
    url: avatarStoreUrl(uin, String(Date.now())),
    method: 'GET',
    headers: [
      ['Accept', PICTURE_ACCEPT],
      ['Referer', PICTURE_REFERER],
    ],
  })
  if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`)
  const type = headerValue(response.headers, 'Content-Type') || 'image/jpeg'
  if (!type.startsWith('image/')) throw new Error(`无效头像类型 ${type}`)
  return URL.createObjectURL(new Blob([response.body as BlobPart], { type }))
}
