// Texts and page rules of the archive view, kept apart from the component.
import type { ArchiveCategory } from './qzone'

export interface LikeUser {
  uin?: string | null
  nickname?: string | null
}

export interface ArchiveReply {
  uin?: string | null
  nickname?: string | null
  replyToUin?: string | null
  replyToNickname?: string | null
  content?: string | null
  createdAt?: number | null
}

export interface ArchiveComment {
  uin?: string | null
  nickname?: string | null
  content?: string | null
  createdAt?: number | null
  replies?: ArchiveReply[] | null
}

export interface ArchivePost {
  id: number
  cellId?: string | null
  publishedAt?: number | null
  content?: string | null
  authorUin?: string | null
  authorName?: string | null
  pictureUrls?: string[] | null
  videoUrl?: string | null
  videoCoverUrl?: string | null
  likeCount?: number | null
  commentCount?: number | null
  likes?: LikeUser[] | null
  comments?: ArchiveComment[] | null
}

export interface CategoryTab {
  value: ArchiveCategory
  label: string
  hint: string
  icon: string
}

export const CATEGORIES: CategoryTab[] = [
  { value: 'self', label: '本人动态', hint: '由当前账号发布', icon: 'user' },
  { value: 'other', label: '其他动态', hint: '好友及其他用户', icon: 'users' },
  { value: 'guestbook', label: '留言', hint: '空间留言板内容', icon: 'envelope' },
]

export const PAGE_SIZES = [10, 20, 30, 50]
export const SHOWN_PICTURES = 4
export const FOLDED_LIKES = 10
export const FOLDED_COMMENTS = 3

export function categoryLabel(value: string): string {
  return CATEGORIES.find((tab) => tab.value === value)?.label ?? '归档'
}

/** The posts of the page that the search keeps; the search never reaches the back end. */
export function visiblePosts(items: ArchivePost[], search: string): ArchivePost[] {
  const query = search.trim().toLowerCase()
  if (query === '') return items
  const holds = (field: string | null | undefined) => typeof field === 'string' && field.toLowerCase().includes(query)
  return items.filter((post) => holds(post.content) || holds(post.authorName) || holds(post.authorUin))
}

export function allSelected(visible: ArchivePost[], selection: number[]): boolean {
  return visible.length > 0 && visible.every((post) => selection.includes(post.id))
}

/** "全选" adds the visible posts to the selection; "取消全选" takes them out again. */
export function toggledSelection(visible: ArchivePost[], selection: number[]): number[] {
  const ids = visible.map((post) => post.id)
  if (allSelected(visible, selection)) return selection.filter((id) => !ids.includes(id))
  return [...selection, ...ids.filter((id) => !selection.includes(id))]
}

export function timeText(seconds: number | null | undefined): string {
  if (!seconds) return '时间未知'
  return new Date(seconds * 1000).toLocaleString('zh-CN', { dateStyle: 'medium', timeStyle: 'short' })
}

/** Offset of the last page, for a page that ran past the end (after a deletion, say). */
export function lastPageOffset(total: number, rows: number): number {
  return Math.max(0, Math.floor((total - 1) / rows) * rows)
}

export function exportFileName(category: string, now = new Date()): string {
  return `QQOstrevane-${categoryLabel(category)}-${now.toISOString().slice(0, 10)}.html`
}

export const likerName = (like: LikeUser) => like.nickname || like.uin || 'QQ用户'
export const personName = (person: { nickname?: string | null; uin?: string | null }) =>
  person.nickname || person.uin || 'QQ 用户'

export function replyTarget(reply: ArchiveReply, comment: ArchiveComment): string {
  return reply.replyToNickname || reply.replyToUin || comment.nickname || comment.uin || 'QQ 用户'
}

export interface LikeLine {
  names: string
  /** "赞了" after every name, a link to unfold more, or a link to fold them again. */
  tail: { text: string; action?: 'unfold' | 'fold' }
}

export function likeLine(post: ArchivePost, unfolded: boolean): LikeLine {
  const likes = post.likes ?? []
  const long = likes.length > FOLDED_LIKES
  if (long && !unfolded) {
    return {
      names: likes.slice(0, FOLDED_LIKES).map(likerName).join('、'),
      tail: { text: `等 ${post.likeCount ?? likes.length} 人赞了`, action: 'unfold' },
    }
  }
  return {
    names: `${likes.map(likerName).join('、')} 赞了`,
    tail: long ? { text: '收起', action: 'fold' } : { text: '' },
  }
}
