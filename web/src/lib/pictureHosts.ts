// Picture hosts that the page shows directly or fetches for the overview; the same values as the
// back end's endpoint table.
export const AVATAR_STORE_HOST = 'qlogo4.store.qq.com'
export const EMOTICON_HOST = 'qzonestyle.gtimg.cn'

/** A person's 50-pixel avatar in QQ's avatar store; `query` is appended after "?" when given. */
export function avatarStoreUrl(uin: string, query?: string): string {
  // The number comes from stored feed data: escaped so that it can only ever be one path segment.
  const segment = encodeURIComponent(uin)
  const base = `https://${AVATAR_STORE_HOST}/qzone/${segment}/${segment}/50`
  return query === undefined ? base : `${base}?${query}`
}

export function emoticonUrl(code: string, extension: 'gif' | 'png'): string {
  return `https://${EMOTICON_HOST}/qzone/em/${encodeURIComponent(code)}.${extension}`
}
