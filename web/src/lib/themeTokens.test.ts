import { describe, expect, it } from 'vitest'
import { mirroredTokens, mirrorThemeTokens } from './themeTokens'

describe('theme token mirror', () => {
  it('re-scopes only the root references, in the lowest layer', () => {
    const css =
      '@layer primevue{:root,:host{--p-a:1px;--p-inputtext-background:var(--p-form-field-background);--p-b:var(--p-c)}' +
      '.app-dark{--p-form-field-background:var(--p-surface-950)}}'
    expect(mirroredTokens(css)).toBe(
      '@layer reset{.app-dark{--p-inputtext-background:var(--p-form-field-background);--p-b:var(--p-c)}}',
    )
    expect(mirroredTokens(':root,:host{--p-a:1px}.p-button{color:var(--p-a)}')).toBe('')
  })

  it('follows the library styles as they are added and rewritten', async () => {
    const style = document.createElement('style')
    style.setAttribute('data-primevue-style-id', 'inputtext')
    style.textContent = ':root,:host{--p-x:var(--p-y)}'
    document.head.appendChild(style)
    mirrorThemeTokens(document)
    const mirror = () => Array.from(document.head.querySelectorAll('style[data-theme-mirror]')).map((s) => s.textContent)
    expect(mirror()).toEqual(['@layer reset{.app-dark{--p-x:var(--p-y)}}'])

    style.textContent = ':root,:host{--p-x:var(--p-z)}'
    const added = document.createElement('style')
    added.setAttribute('data-primevue-style-id', 'checkbox')
    added.textContent = ':root,:host{--p-w:var(--p-v)}'
    document.head.appendChild(added)
    await Promise.resolve()
    expect(mirror()).toEqual(['@layer reset{.app-dark{--p-x:var(--p-z)}}', '@layer reset{.app-dark{--p-w:var(--p-v)}}'])
  })
})
