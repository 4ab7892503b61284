import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createPictureZoom,
  displayedFileExtension,
  remoteExtension,
  saveFilters,
  saveName,
  typeExtension,
} from './pictureViewer'

describe('naming a saved picture', () => {
  it.each([
    ['https://a1.qpic.cn/x/y.PNG?x=1', 'png'],
    ['https://a1.qpic.cn/psc?/V12/abc/b&ek=1', 'jpg'],
    ['https://a1.qpic.cn/a.webp#frag', 'webp'],
    ['https://a1.qpic.cn/a.gif', 'gif'],
    ['https://a1.qpic.cn/a.jpeg', 'jpeg'],
    ['https://a1.qpic.cn/a.avif?', 'avif'],
    ['https://a1.qpic.cn/a.bmp', 'jpg'],
    // The first place that ends the address wins, even when it is no picture extension.
    ['https://photo.store.qq.com/a.txt?u=b.png', 'jpg'],
    ['https://a1.qpic.cn/a.toolong?x', 'jpg'],
    ['', 'jpg'],
  ])('%s suggests %s', (address, extension) => {
    expect(remoteExtension(address)).toBe(extension)
  })

  it('cleans the cell id and counts pictures from 1', () => {
    expect(saveName('a/b:c', 1, remoteExtension('https://a1.qpic.cn/x.PNG?x=1'))).toBe('qzone-a_b_c-2.png')
    expect(saveName(undefined, 0, 'jpg')).toBe('qzone--1.jpg')
    expect(saveName('中文_ok-1', 0, 'jpg')).toBe('qzone-___ok-1-1.jpg')
  })

  it.each([
    ['qzone-1-1.jpg', ['jpg', 'jpg', 'png', 'webp']],
    ['qzone-1-1.png', ['png', 'jpg', 'png', 'webp']],
    ['noextension', ['jpg', 'jpg', 'png', 'webp']],
  ])('filters for %s', (name, extensions) => {
    expect(saveFilters(name)).toEqual([{ name: '图片', extensions }])
  })

  it.each([
    [`asset://localhost/${encodeURIComponent('/d/images/1/7-0.png')}`, 'png'],
    [`asset://localhost/${encodeURIComponent('/d/images/1/7-0.WEBP')}`, 'webp'],
    [`asset://localhost/${encodeURIComponent('/d/images/1/7-0')}`, undefined],
    [`asset://localhost/${encodeURIComponent('/d/images.v2/1/7-0')}`, undefined],
    ['blob:ostrevane://app/0f1e', undefined],
  ])('the file behind %s is a %s', (url, extension) => {
    expect(displayedFileExtension(url)).toBe(extension)
  })

  it.each([
    ['image/png', 'png'],
    ['IMAGE/JPEG; charset=binary', 'jpg'],
    ['image/webp', 'webp'],
    ['application/octet-stream', undefined],
    ['', undefined],
  ])('content type %s is saved as %s', (type, extension) => {
    expect(typeExtension(type)).toBe(extension)
  })
})

describe('zoom and gestures', () => {
  let sheet: ReturnType<typeof vi.fn>
  let zoom: ReturnType<typeof createPictureZoom>
  const finger = (pointerId: number, clientX: number, clientY = 0) => ({ pointerId, clientX, clientY, pointerType: 'touch' })

  beforeEach(() => {
    vi.useFakeTimers()
    sheet = vi.fn()
    zoom = createPictureZoom(sheet as () => void)
  })
  afterEach(() => vi.useRealTimers())

  it('keeps the scale between 50 % and 500 % and centres the picture at 100 % or less', () => {
    for (let i = 0; i < 20; i++) zoom.zoomIn()
    expect(zoom.state.scale).toBe(5)
    zoom.state.x = 40
    for (let i = 0; i < 20; i++) zoom.wheel(120)
    expect(zoom.state.scale).toBe(0.5)
    expect([zoom.state.x, zoom.state.y]).toEqual([0, 0])
    zoom.reset()
    zoom.wheel(-1)
    expect(zoom.state.scale).toBeCloseTo(1.15)
    zoom.wheel(0)
    expect(zoom.state.scale).toBeCloseTo(1.15 * 0.87)
    zoom.zoomOut()
    expect(zoom.state.scale).toBeCloseTo((1.15 * 0.87) / 1.25)
  })

  it('centres the picture again when zooming back to exactly 100 %', () => {
    zoom.zoomIn()
    zoom.down({ ...finger(1, 100, 100), pointerType: 'mouse' })
    zoom.move({ ...finger(1, 130, 90), pointerType: 'mouse' })
    expect([zoom.state.x, zoom.state.y]).toEqual([30, -10])
    zoom.zoomOut()
    expect(zoom.state).toEqual({ scale: 1, x: 0, y: 0 })
  })

  it('double click zooms to 200 % and back', () => {
    zoom.doubleClick()
    expect(zoom.state.scale).toBe(2)
    zoom.state.x = 12
    zoom.doubleClick()
    expect(zoom.state).toEqual({ scale: 1, x: 0, y: 0 })
  })

  it('pans only while zoomed in', () => {
    zoom.down(finger(1, 100, 100))
    zoom.move(finger(1, 150, 130))
    expect([zoom.state.x, zoom.state.y]).toEqual([0, 0])
    zoom.up(finger(1, 150, 130))
    zoom.setScale(2)
    zoom.down({ ...finger(1, 100, 100), pointerType: 'mouse' })
    zoom.move({ ...finger(1, 150, 130), pointerType: 'mouse' })
    expect([zoom.state.x, zoom.state.y]).toEqual([50, 30])
  })

  it('two fingers moving apart double the scale when their distance doubles', () => {
    zoom.down(finger(1, 100))
    zoom.down(finger(2, 200))
    zoom.move(finger(2, 300))
    expect(zoom.state.scale).toBe(2)
    zoom.up(finger(2, 300))
    // One finger left: no pinch any more, it pans.
    zoom.move(finger(1, 110))
    expect(zoom.state.scale).toBe(2)
  })

  it.each([
    ['a finger held still opens the sheet', [finger(1, 0)], () => undefined, 1],
    ['a mouse never does', [{ ...finger(1, 0), pointerType: 'mouse' }], () => undefined, 0],
    ['moving more than 7 px cancels it', [finger(1, 0)], () => zoom.move(finger(1, 8)), 0],
    ['moving 7 px does not', [finger(1, 0)], () => zoom.move(finger(1, 7)), 1],
    ['a second finger cancels it', [finger(1, 0), finger(2, 50)], () => undefined, 0],
    ['lifting the finger cancels it', [finger(1, 0)], () => zoom.up(finger(1, 0)), 0],
  ])('long press: %s', (_case, downs, then, opened) => {
    for (const pointer of downs) zoom.down(pointer)
    vi.advanceTimersByTime(300)
    then()
    vi.advanceTimersByTime(300)
    expect(sheet).toHaveBeenCalledTimes(opened)
  })
})
