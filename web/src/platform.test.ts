import { afterEach, describe, expect, it, vi } from 'vitest'
import { createWindow, httpFetch, invoke, isDesktop, writeBinaryFile } from './platform'

function installBridge(overrides: Partial<NonNullable<Window['__ostrevane']>> = {}) {
  const bridge = {
    invoke: vi.fn(async () => null),
    service: vi.fn(async () => null),
    os: 'linux',
    assetUrl: (path: string) => `asset://localhost/${encodeURIComponent(path)}`,
    ...overrides,
  }
  window.__ostrevane = bridge
  return bridge
}

afterEach(() => {
  delete window.__ostrevane
})

describe('platform', () => {
  it('turns a rejected command into the plain message string', async () => {
    installBridge({ invoke: vi.fn(async () => Promise.reject(new Error('尚未登录 QQ 空间'))) })
    await expect(invoke('list_archive_skips')).rejects.toBe('尚未登录 QQ 空间')
  })

  it('sends an empty object for a command without arguments and the given object otherwise', async () => {
    const send = vi.fn(async () => null)
    installBridge({ invoke: send })
    await invoke('get_archive_progress')
    await invoke('get_archived_feed', { id: 7 })
    expect(send.mock.calls).toEqual([
      ['get_archive_progress', {}],
      ['get_archived_feed', { id: 7 }],
    ])
  })

  it('rejects with a string when the page runs without the shell', async () => {
    await expect(invoke('get_login_status')).rejects.toBeTypeOf('string')
    expect(isDesktop()).toBe(true)
  })

  it('throws at once when a window request cannot be sent, and rejects when the creation fails', async () => {
    const options = { label: 'w', url: 'https://example.com', title: 't', width: 1, height: 1, minWidth: 1, minHeight: 1, center: true }
    expect(() => createWindow(options)).toThrow()
    installBridge({
      service: vi.fn(() => {
        throw new Error('unsendable')
      }),
    })
    expect(() => createWindow(options)).toThrow('unsendable')
    installBridge({ service: vi.fn(async () => Promise.reject(new Error('no display'))) })
    await expect(createWindow(options)).rejects.toBe('no display')
  })

  it.each([
    ['linux', true],
    ['windows', true],
    ['android', false],
    ['ios', false],
  ])('treats %s as desktop: %s', (os, desktop) => {
    installBridge({ os })
    expect(isDesktop()).toBe(desktop)
  })

  it('decodes the HTTP body and encodes binary writes in Base64', async () => {
    const bytes = new Uint8Array([0, 255, 137, 80, 78, 71])
    const bridge = installBridge({
      service: vi.fn(async (name: string) =>
        name === 'http.fetch' ? { status: 200, headers: [['Content-Type', 'image/png']], bodyBase64: 'AP+JUE5H' } : null,
      ),
    })
    const response = await httpFetch({ url: 'https://q.qlogo.cn/g', headers: [['Cookie', 'a=1']] })
    expect(response.body).toEqual(bytes)
    expect(bridge.service).toHaveBeenCalledWith('http.fetch', { url: 'https://q.qlogo.cn/g', headers: [['Cookie', 'a=1']] })
    await writeBinaryFile('/tmp/x.png', bytes)
    expect(bridge.service).toHaveBeenLastCalledWith('fs.writeBinary', { path: '/tmp/x.png', base64: 'AP+JUE5H' })
  })
})
