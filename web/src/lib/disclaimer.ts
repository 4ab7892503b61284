export const DISCLAIMER_STORAGE_KEY = 'ostrevane-disclaimer'
export const DISCLAIMER_VERSION = '2026-07-18-v1'

export function isDisclaimerAccepted(): boolean {
  try {
    return localStorage.getItem(DISCLAIMER_STORAGE_KEY) === DISCLAIMER_VERSION
  } catch {
    return false
  }
}

/** Remembers the acceptance; a storage that cannot be written throws to the caller. */
export function storeDisclaimerAcceptance(): void {
  localStorage.setItem(DISCLAIMER_STORAGE_KEY, DISCLAIMER_VERSION)
}
