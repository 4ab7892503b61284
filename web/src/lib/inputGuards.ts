// The page should feel like a native window: no browser context menu, zoom, developer-tool or
// view-source shortcuts. Capture phase, so the guards act before any element's handler.

const CTRL_KEYS = new Set(['+', '-', '=', '0', 'u'])
const CTRL_SHIFT_KEYS = new Set(['i', 'j', 'c'])

function suppress(event: Event) {
  event.preventDefault()
  event.stopImmediatePropagation()
}

export function isGuardedKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>) {
  if (event.key === 'F1') return true
  const key = (event.key ?? '').toLowerCase()
  const command = event.ctrlKey || event.metaKey
  if (command && CTRL_KEYS.has(key)) return true
  return command && event.shiftKey && CTRL_SHIFT_KEYS.has(key)
}

export function installInputGuards(target: Document) {
  target.addEventListener('contextmenu', (event) => event.preventDefault(), { capture: true })
  target.addEventListener(
    'keydown',
    (event) => {
      if (isGuardedKey(event as KeyboardEvent)) suppress(event)
    },
    { capture: true },
  )
  target.addEventListener(
    'wheel',
    (event) => {
      const wheel = event as WheelEvent
      if (wheel.ctrlKey || wheel.metaKey) suppress(event)
    },
    { capture: true, passive: false },
  )
  target.addEventListener(
    'touchmove',
    (event) => {
      if ((event as TouchEvent).touches.length > 1) suppress(event)
    },
    { capture: true, passive: false },
  )
  target.addEventListener('gesturestart', (event) => event.preventDefault(), { capture: true })
}
