import { describe, expect, it } from 'vitest'
import { isGuardedKey } from './inputGuards'

describe('input guards', () => {
  it.each([
    [{ key: 'F1' }, true],
    [{ key: 'I', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'u', metaKey: true }, true],
    [{ key: '=', ctrlKey: true }, true],
    [{ key: '0', metaKey: true }, true],
    [{ key: 'c', ctrlKey: true }, false],
    [{ key: 'C', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'i', shiftKey: true }, false],
    [{ key: 'a', ctrlKey: true }, false],
  ])('%j suppressed: %s', (event, guarded) => {
    expect(isGuardedKey({ ctrlKey: false, metaKey: false, shiftKey: false, ...event })).toBe(guarded)
  })
})
