// The first screens the build puts into index.html: each is the interface's own first rendering
// for its state, before the shell has answered anything.
import { beforeAll, expect, test } from 'vitest'
import { renderFirstScreen } from './prerender'

beforeAll(() => {
  const silent = () => new Promise(() => {})
  window.__ostrevane = { invoke: silent, service: silent, os: 'linux', assetUrl: (file: string) => file }
})

test('a first start shows the disclaimer alone, a later one the shell on the overview', async () => {
  const first = await renderFirstScreen(false)
  expect(first).toContain('免责声明与使用须知')
  expect(first).not.toContain('app-shell')

  const later = await renderFirstScreen(true)
  expect(later).toContain('app-shell')
  expect(later).toContain('dashboard-view')
  expect(later).not.toContain('免责声明与使用须知')
  expect(localStorage.getItem('ostrevane-disclaimer')).not.toBeNull()
})
