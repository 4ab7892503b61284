// The signed-in user's nickname and avatar, asked of QQ Zone by the page itself through the
// shell's HTTP service (the page's own fetch may not send Cookie, Referer or User-Agent).
import { httpFetch } from '@/platform'
import { headerValue } from './bytes'
import { AVATAR_SERVICE_HOST, QZONE_H5_HOST, QZONE_USER_SITE, USER_INFO_HOST, VIP_INFO_HOST } from './hosts'

export interface LoginCredentials {
  uin: string
  gTk: number
  cookies: Record<string, string>
  userAgent: string
}

export interface UserProfile {
  uin: string
  nickname: string
  avatarImage?: string
}

type ProfileAnswer = Record<string, unknown>

export function cookieHeader(credentials: LoginCredentials): string {
  return Object.entries(credentials.cookies)
    .map(([name, value]) => `${name}=${value}`)
    .join('; ')
}

function withQuery(base: string, pairs: [string, string][]): string {
  return `${base}?${new URLSearchParams(pairs).toString()}`
}

/** UTF-8 when the bytes are valid UTF-8, else GB18030 (older QQ services answer in it). */
export function decodeProfileBody(bytes: Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return new TextDecoder('gb18030').decode(bytes)
  }
}

/** Reads an answer that may be wrapped in a callback call and checks its success code. */
export function parseProfileAnswer(text: string): ProfileAnswer {
  const first = text.indexOf('{')
  const last = text.lastIndexOf('}')
  if (first < 0 || last < first) throw new Error('用户资料响应格式不正确')
  const parsed = JSON.parse(text.slice(first, last + 1)) as ProfileAnswer
  const data = parsed.data
  const hasData = data !== undefined && data !== null && data !== false && data !== 0 && data !== ''
  if (parsed.code !== 0 || !hasData) {
    const message = parsed.message
    throw new Error(typeof message === 'string' && message !== '' ? message : 'QQ 用户资料接口返回错误')
  }
  return parsed
}

export async function requestProfile(url: string, credentials: LoginCredentials): Promise<ProfileAnswer> {
  const response = await httpFetch({
    url,
    method: 'GET',
    headers: [
      ['Accept', 'application/json, text/javascript, */*; q=0.01'],
      ['Cookie', cookieHeader(credentials)],
      ['Referer', `${QZONE_USER_SITE}/${credentials.uin}`],
      ['User-Agent', credentials.userAgent],
    ],
  })
  if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`)
  return parseProfileAnswer(decodeProfileBody(response.body))
}

function isAvatarService(url: string): boolean {
  try {
    return new URL(url).hostname === AVATAR_SERVICE_HOST
  } catch {
    return false
  }
}

/** The picture as a data URL, or undefined when the answer is not 2xx. */
export async function fetchAvatarDataUrl(url: string, credentials: LoginCredentials): Promise<string | undefined> {
  const headers: [string, string][] = []
  // The session's cookies are QQ's secrets: the avatar address comes from the answer and may
  // name any host, so only QQ's own avatar service receives them.
  if (isAvatarService(url)) headers.push(['Cookie', cookieHeader(credentials)])
  headers.push(['User-Agent', credentials.userAgent])
  const response = await httpFetch({ url, method: 'GET', headers })
  if (response.status < 200 || response.status > 299) return undefined
  const type = headerValue(response.headers, 'Content-Type') || 'image/jpeg'
  return `data:${type};base64,${response.bodyBase64}`
}

function firstPresent(data: Record<string, unknown>, names: string[]): string | undefined {
  for (const name of names) {
    const value = data[name]
    if (value !== undefined && value !== null) return String(value)
  }
  return undefined
}

export async function loadProfile(credentials: LoginCredentials): Promise<UserProfile> {
  const { uin } = credentials
  const gTk = String(credentials.gTk)
  let answer: ProfileAnswer
  try {
    answer = await requestProfile(
      withQuery(`https://${QZONE_H5_HOST}/proxy/domain/${VIP_INFO_HOST}/fcg-bin/fcg_get_vipinfo_mobile`, [
        ['get_all', '1'],
        ['uin', uin],
        ['g_tk', gTk],
      ]),
      credentials,
    )
  } catch {
    answer = await requestProfile(
      withQuery(`https://${QZONE_H5_HOST}/proxy/domain/${USER_INFO_HOST}/cgi-bin/user/cgi_userinfo_get_all`, [
        ['uin', uin],
        ['vuin', uin],
        ['fupdate', '1'],
        ['rd', String(Math.random())],
        ['g_tk', gTk],
      ]),
      credentials,
    )
  }
  const data = (typeof answer.data === 'object' && answer.data !== null ? answer.data : {}) as Record<string, unknown>
  const nickname = firstPresent(data, ['nickname', 'nick', 'name']) ?? 'QQ 用户'
  const avatarUrl =
    firstPresent(data, ['avatar', 'face']) ??
    withQuery(`https://${AVATAR_SERVICE_HOST}/g`, [
      ['b', 'qq'],
      ['nk', uin],
      ['s', '100'],
    ])
  let avatarImage: string | undefined
  try {
    avatarImage = await fetchAvatarDataUrl(avatarUrl, credentials)
  } catch {
    avatarImage = undefined
  }
  return avatarImage === undefined ? { uin, nickname } : { uin, nickname, avatarImage }
}
