import { beforeEach, describe, expect, it } from 'vitest'
import { clearPageInterval, getPageInterval, setPageInterval } from './appSettings'

const KEY = 'ostrevane-page-interval'

beforeEach(() => localStorage.clear())

describe('page interval', () => {
  it.each([
    [null, 3000],
    ['2500.5', 2501],
    ['100', 2000],
    ['999999', 30000],
    ['abc', 3000],
    ['', 3000],
    ['   ', 3000],
    ['Infinity', 3000],
    ['4000', 4000],
  ])('stored %j reads as %d', (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored)
    expect(getPageInterval()).toBe(expected)
  })

  it.each([
    [undefined, 3000],
    [0, 3000],
    [Number.NaN, 3000],
    [1999, 2000],
    [45000, 30000],
    [2500.5, 2501],
  ])('setting %s stores %d', (value, expected) => {
    expect(setPageInterval(value)).toBe(expected)
    expect(localStorage.getItem(KEY)).toBe(String(expected))
  })

  it('reads the default again after clearing', () => {
    setPageInterval(5000)
    clearPageInterval()
    expect(localStorage.getItem(KEY)).toBeNull()
    expect(getPageInterval()).toBe(3000)
  })
})
