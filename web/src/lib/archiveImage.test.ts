import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fake } from '@/test/fakePlatform'
import { isQqMissingPicture, loadRemoteImage } from './archiveImage'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

/** A GIF-like body: signature, little-endian logical screen size, padded to `length` bytes. */
function gif(length: number, signature: string, width: number, height: number): Uint8Array {
  const bytes = new Uint8Array(length)
  for (let i = 0; i < signature.length && i < length; i++) bytes[i] = signature.charCodeAt(i)
  if (length >= 10) {
    bytes[6] = width & 0xff
    bytes[7] = width >> 8
    bytes[8] = height & 0xff
    bytes[9] = height >> 8
  }
  return bytes
}

beforeEach(() => fake.reset())

describe('QQ placeholder pictures', () => {
  it.each([
    ['2038-byte GIF89a 340×320', gif(2038, 'GIF89a', 340, 320), true],
    ['2687-byte GIF89a 340×320', gif(2687, 'GIF89a', 340, 320), true],
    ['1643-byte GIF87a 99×99', gif(1643, 'GIF87a', 99, 99), true],
    ['1547-byte GIF87a 98×98', gif(1547, 'GIF87a', 98, 98), true],
    ['right size, wrong length', gif(2039, 'GIF89a', 340, 320), false],
    ['right length, other signature', gif(1643, 'GIF89a', 99, 99), false],
    ['right length and signature, other size', gif(2038, 'GIF89a', 320, 340), false],
    ['size of one row with the length of another', gif(1547, 'GIF87a', 99, 99), false],
    ['fewer than ten bytes', gif(9, 'GIF89a', 0, 0), false],
  ])('%s', (_case, bytes, missing) => {
    expect(isQqMissingPicture(bytes)).toBe(missing)
  })
})

describe('loadRemoteImage', () => {
  it('sends the QQ Zone Referer and picture Accept without cookies and answers a typed object URL', async () => {
    fake.http = () => ({ headers: [['content-type', 'image/png']], body: new Uint8Array([137, 80, 78, 71]) })
    const url = await loadRemoteImage('https://photo.store.qq.com/a.jpg')
    expect(url).toMatch(/^blob:/)
    expect(fake.httpCalls).toEqual([
      {
        url: 'https://photo.store.qq.com/a.jpg',
        method: 'GET',
        headers: [
          ['Accept', 'image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8'],
          ['Referer', 'https://user.qzone.qq.com/'],
        ],
      },
    ])
  })

  it.each([
    ['a status outside 2xx', { status: 404, headers: [['Content-Type', 'image/jpeg']] }, 'HTTP 404'],
    ['a non-picture type, kept as received', { headers: [['Content-Type', 'Text/HTML']] }, 'QQ 返回了非图片内容（Text/HTML）'],
    ['the placeholder GIF', { headers: [['Content-Type', 'image/gif']], body: gif(1643, 'GIF87a', 99, 99) }, 'QQ 原图已不存在'],
  ])('fails on %s', async (_case, answer, message) => {
    fake.http = () => answer as never
    await expect(loadRemoteImage('https://photo.store.qq.com/a.jpg')).rejects.toThrow(message)
  })

  it.each([
    ['no content type (taken as JPEG)', []],
    ['an upper-case picture type', [['Content-Type', 'IMAGE/WEBP']]],
  ])('accepts %s', async (_case, headers) => {
    fake.http = () => ({ headers: headers as [string, string][], body: new Uint8Array([1, 2, 3]) })
    await expect(loadRemoteImage('https://photo.store.qq.com/a.jpg')).resolves.toMatch(/^blob:/)
  })

  it('passes a refusal of the shell on unchanged', async () => {
    await expect(loadRemoteImage('https://photo.store.qq.com/a.jpg')).rejects.toBe('http: no route')
  })
})
