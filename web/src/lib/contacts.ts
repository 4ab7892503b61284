// Searching and ordering of the contacts list, done in the page over the loaded list.

export interface Contact {
  uin: string
  nickname: string
  likes: number
  comments: number
  total: number
  lastAt: number
}

export type ContactSort = 'total' | 'likes' | 'comments' | 'lastAt'

export const SORT_CHOICES: { label: string; value: ContactSort }[] = [
  { label: '互动最多', value: 'total' },
  { label: '点赞最多', value: 'likes' },
  { label: '评论最多', value: 'comments' },
  { label: '最近互动', value: 'lastAt' },
]

const ORDERS: Record<ContactSort, (a: Contact, b: Contact) => number> = {
  total: (a, b) => b.total - a.total,
  likes: (a, b) => b.likes - a.likes || b.total - a.total,
  comments: (a, b) => b.comments - a.comments || b.total - a.total,
  lastAt: (a, b) => b.lastAt - a.lastAt,
}

/** The rows to show; equal rows keep the back end's order (Array.prototype.sort is stable). */
export function shownContacts(list: Contact[], search: string, sort: ContactSort): Contact[] {
  const query = search.trim().toLowerCase()
  const kept =
    query === ''
      ? list.slice()
      : list.filter((row) => row.nickname.toLowerCase().includes(query) || row.uin.includes(query))
  return kept.sort(ORDERS[sort] ?? ORDERS.total)
}

export function contactDateText(lastAt: number | null | undefined): string {
  if (!lastAt) return ''
  return new Date(lastAt * 1000).toLocaleDateString('zh-CN', { dateStyle: 'medium' })
}

export function showsQqLine(row: Pick<Contact, 'uin' | 'nickname'>): boolean {
  return row.nickname !== '' && row.nickname !== row.uin
}
