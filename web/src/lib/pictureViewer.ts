// Naming a saved picture and the zoom, pan and long-press rules of the picture viewer.
import { reactive } from 'vue'

const PICTURE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'gif', 'avif']
const TYPE_EXTENSIONS: Record<string, string> = {
  'image/jpeg': 'jpg',
  'image/jpg': 'jpg',
  'image/pjpeg': 'jpg',
  'image/png': 'png',
  'image/webp': 'webp',
  'image/gif': 'gif',
  'image/avif': 'avif',
}

/** The extension a QQ address suggests: its first ".xyz" that ends the path; jpg when none fits. */
export function remoteExtension(address: string): string {
  const found = /\.([A-Za-z0-9]{2,5})(?=[?#]|$)/.exec(address)
  const extension = found?.[1]?.toLowerCase()
  return extension !== undefined && PICTURE_EXTENSIONS.includes(extension) ? extension : 'jpg'
}

/**
 * The extension of the file behind a local-asset URL (the archived copy is named after its bytes),
 * or undefined for any other address.
 */
export function displayedFileExtension(displayed: string): string | undefined {
  if (!displayed.startsWith('asset:')) return undefined
  let path: string
  try {
    path = decodeURIComponent(displayed.replace(/[?#].*$/, ''))
  } catch {
    return undefined
  }
  const name = path.slice(path.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  const extension = dot < 0 ? undefined : name.slice(dot + 1).toLowerCase()
  return extension !== undefined && PICTURE_EXTENSIONS.includes(extension) ? extension : undefined
}

/** The extension of a picture's content type, or undefined when it is no picture type we name. */
export function typeExtension(type: string): string | undefined {
  return TYPE_EXTENSIONS[type.split(';')[0]!.trim().toLowerCase()]
}

export function saveName(cellId: string | null | undefined, pictureIndex: number, extension: string): string {
  const id = String(cellId ?? '').replace(/[^A-Za-z0-9_-]/g, '_')
  return `qzone-${id}-${pictureIndex + 1}.${extension}`
}

/** The same name with another extension. */
export function withExtension(name: string, extension: string): string {
  const dot = name.lastIndexOf('.')
  return `${dot < 0 ? name : name.slice(0, dot)}.${extension}`
}

export function saveFilters(name: string): { name: string; extensions: string[] }[] {
  const dot = name.lastIndexOf('.')
  const own = dot < 0 ? 'jpg' : name.slice(dot + 1)
  return [{ name: '图片', extensions: [own, 'jpg', 'png', 'webp'] }]
}

export const MIN_SCALE = 0.5
export const MAX_SCALE = 5
export const LONG_PRESS_MS = 550
// A finger that moves further than this between two reports is not holding still.
const LONG_PRESS_SLOP = 7

export interface PointerReport {
  pointerId: number
  clientX: number
  clientY: number
  pointerType: string
}

interface Point {
  x: number
  y: number
}

const distance = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y)

/**
 * Zoom and pan of the shown picture, and the long press that opens the action sheet on touch
 * screens. `onLongPress` runs when a non-mouse pointer is held still long enough.
 */
export function createPictureZoom(onLongPress: () => void) {
  const state = reactive({ scale: 1, x: 0, y: 0 })
  const pointers = new Map<number, Point>()
  let panStart: { at: Point; x: number; y: number } | undefined
  let pinchStart: { distance: number; scale: number } | undefined
  let longPress: ReturnType<typeof setTimeout> | undefined

  function setScale(value: number) {
    state.scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, value))
    if (state.scale <= 1) {
      state.x = 0
      state.y = 0
    }
  }

  function reset() {
    state.scale = 1
    state.x = 0
    state.y = 0
  }

  function cancelLongPress() {
    if (longPress !== undefined) clearTimeout(longPress)
    longPress = undefined
  }

  function down(event: PointerReport) {
    const at = { x: event.clientX, y: event.clientY }
    pointers.set(event.pointerId, at)
    panStart = { at, x: state.x, y: state.y }
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()] as [Point, Point]
      pinchStart = { distance: distance(a, b), scale: state.scale }
      cancelLongPress()
    } else if (event.pointerType !== 'mouse') {
      cancelLongPress()
      longPress = setTimeout(() => {
        longPress = undefined
        onLongPress()
      }, LONG_PRESS_MS)
    }
  }

  function move(event: PointerReport) {
    const previous = pointers.get(event.pointerId)
    if (previous === undefined) return
    const at = { x: event.clientX, y: event.clientY }
    if (distance(previous, at) > LONG_PRESS_SLOP) cancelLongPress()
    pointers.set(event.pointerId, at)
    if (pointers.size >= 2 && pinchStart !== undefined && pinchStart.distance !== 0) {
      const [a, b] = [...pointers.values()] as [Point, Point]
      setScale((pinchStart.scale * distance(a, b)) / pinchStart.distance)
    } else if (state.scale > 1 && panStart !== undefined) {
      state.x = panStart.x + (at.x - panStart.at.x)
      state.y = panStart.y + (at.y - panStart.at.y)
    }
  }

  function up(event: Pick<PointerReport, 'pointerId'>) {
    cancelLongPress()
    pointers.delete(event.pointerId)
    if (pointers.size < 2) pinchStart = undefined
    if (pointers.size === 0) panStart = undefined
  }

  function wheel(deltaY: number) {
    setScale(state.scale * (deltaY < 0 ? 1.15 : 0.87))
  }

  function doubleClick() {
    if (state.scale > 1) reset()
    else setScale(2)
  }

  return {
    state,
    setScale,
    reset,
    down,
    move,
    up,
    wheel,
    doubleClick,
    zoomIn: () => setScale(state.scale * 1.25),
    zoomOut: () => setScale(state.scale / 1.25),
    cancelLongPress,
  }
}
