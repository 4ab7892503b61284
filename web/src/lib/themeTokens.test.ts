import { describe, expect, it } from 'vitest'
import { mirroredTokens } from './themeTokens'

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
})
