// Pictures of archived posts fetched from QQ by the page itself, for when no local copy can be shown.
import { httpFetch } from '@/platform'
import { headerValue } from './bytes'
import { QZONE_USER_SITE } from './hosts'

export const PICTURE_ACCEPT = 'image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8'
export const PICTURE_REFERER = `${QZONE_USER_SITE}/`

// QQ answers a picture that no longer exists with one of these GIFs instead of an error status.
const MISSING_PICTURES: { length: number; signature: string; width: number; height: number }[] = [
  { length: 2038, signature: 'GIF89a', width: 340, height: 320 },
  { length: 2687, signature: 'GIF89a', width: 340, height: 320 },
  { length: 1643, signature: 'GIF87a', width: 99, height: 99 },
  { length: 1547, signature: 'GIF87a', width: 98, height: 98 },
]

/** True for QQ's "picture does not exist" placeholders; the back end refuses to cache the same ones. */
export function isQqMissingPicture(bytes: Uint8Array): boolean {
  if (bytes.length < 10) return false
  const signature = String.fromCharCode(...bytes.subarray(0, 6))
  const width = bytes[6]! | (bytes[7]! << 8)
  const height = bytes[8]! | (bytes[9]! << 8)
  return MISSING_PICTURES.some(
    (known) =>
      known.length === bytes.length &&
      known.signature === signature &&
      known.width === width &&
      known.height === height,
  )
}

/**
 * Downloads a picture from QQ with the QQ Zone Referer its servers want and answers an object URL
 * of the bytes; the caller revokes it when the picture is no longer shown.
 */
export async function loadRemoteImage(url: string): Promise<string> {
  const response = await httpFetch({
    url,
    method: 'GET',
    headers: [
      ['Accept', PICTURE_ACCEPT],
      ['Referer', PICTURE_REFERER],
    ],
  })
  if (response.status < 200 || response.status > 299) throw new Error(`HTTP ${response.status}`)
  const type = headerValue(response.headers, 'Content-Type') || 'image/jpeg'
  if (!type.toLowerCase().startsWith('image/')) throw new Error(`QQ 返回了非图片内容（${type}）`)
  if (isQqMissingPicture(response.body)) throw new Error('QQ 原图已不存在')
  return URL.createObjectURL(new Blob([response.body as BlobPart], { type }))
}
