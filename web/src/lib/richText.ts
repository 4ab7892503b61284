// QQ Zone's inline markup: mentions «@{uin:…,nick:…}» and emoticons «[em]e100[/em]».

export type RichSegment =
  | { type: 'text'; value: string }
  | { type: 'mention'; value: string; uin: string }
  | { type: 'emoji'; value: string }

export const EMPTY_TEXT = '该动态没有文字内容'

const MARKUP = /@\{uin:([^,}]+),nick:([^,}]+)(?:,[^}]*)?\}|\[em\](e\d+)\[\/em\]/g

/** Splits a text into plain text, mentions and emoticons, in text order. */
export function richSegments(value: string | null | undefined): RichSegment[] {
  // Forwarded posts start with the colon that separated them from the original author's name.
  const text = (value ?? '').replace(/^[:：]\s*/, '')
  const segments: RichSegment[] = []
  let last = 0
  for (const match of text.matchAll(MARKUP)) {
    const start = match.index
    if (start > last) segments.push({ type: 'text', value: text.slice(last, start) })
    if (match[3] !== undefined) segments.push({ type: 'emoji', value: match[3] })
    else segments.push({ type: 'mention', value: `@${match[2]}`, uin: match[1]! })
    last = start + match[0].length
  }
  if (last < text.length) segments.push({ type: 'text', value: text.slice(last) })
  return segments.length > 0 ? segments : [{ type: 'text', value: EMPTY_TEXT }]
}
