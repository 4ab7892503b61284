const STORAGE_KEY = 'ostrevane-page-interval'
export const MIN_PAGE_INTERVAL = 2000
export const DEFAULT_PAGE_INTERVAL = 3000
const MAX_PAGE_INTERVAL = 30000

function clamp(value: number): number {
  return Math.min(MAX_PAGE_INTERVAL, Math.max(MIN_PAGE_INTERVAL, value))
}

/** The archiving page interval in milliseconds. */
export function getPageInterval(): number {
  const stored = localStorage.getItem(STORAGE_KEY)
  // Number('') and Number('  ') are 0, which would read an empty value as the minimum.
  if (stored === null || stored.trim() === '') return DEFAULT_PAGE_INTERVAL
  const value = Number(stored)
  if (!Number.isFinite(value)) return DEFAULT_PAGE_INTERVAL
  return clamp(Math.round(value))
}

/** Normalises, stores and returns the interval. */
export function setPageInterval(value?: number): number {
  const usable = typeof value === 'number' && !Number.isNaN(value) && value !== 0
  const normalised = clamp(usable ? Math.round(value) : DEFAULT_PAGE_INTERVAL)
  localStorage.setItem(STORAGE_KEY, String(normalised))
  return normalised
}

export function clearPageInterval(): void {
  localStorage.removeItem(STORAGE_KEY)
}
