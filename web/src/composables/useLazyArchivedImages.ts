/**
 * Pictures of archived posts that load only when their placeholder comes near the visible part of
 * the page: the archived copy on disk first (`load_archived_image`, shown through a local-asset
 * URL), QQ's own address second (`loadRemoteImage`, shown through an object URL).
 *
 * Usage, inside a component's setup:
 *
 *   const root = ref<HTMLElement | null>(null)            // the view's root element
 *   const pictures = useLazyArchivedImages({
 *     root, attribute: 'data-media-image', margin: 360,
 *     localFailureWarning: '本地媒体图片加载失败，改用原始地址', failureLogLine: '媒体图片加载失败',
 *   })
 *
 * In the template, a picture not yet shown is a placeholder carrying the remote address in the
 * attribute and, for a picture of a post, `data-dynamic-id` and `data-picture-index` (from 0); a
 * video cover carries the address only and is then loaded from QQ only:
 *
 *   <img v-if="pictures.displayed.get(url)" :src="pictures.displayed.get(url)"
 *        @error="pictures.retryRemotePicture(url)" />
 *   <div v-else data-media-image="…" data-dynamic-id="…" data-picture-index="…">
 *     {{ pictures.loading.has(url) ? '正在尝试多个图片地址' : pictures.errors.get(url) ?? '…' }}
 *   </div>
 *
 * After each list load, once the new elements are in the page (`await nextTick()`), call
 * `observePictures()`. A retry asked for by the user is `loadPicture(url, id, index)` again.
 * `resetPictures()` forgets everything (the archive view does it before each page load); leaving
 * the component does it too, and a load that finishes after that releases what it fetched.
 */
import { getCurrentScope, onScopeDispose, reactive, toValue, type MaybeRefOrGetter } from 'vue'
import { assetUrl } from '@/platform'
import { loadArchivedImage } from '@/lib/qzone'
import { loadRemoteImage } from '@/lib/archiveImage'
import { failureText } from '@/lib/failure'

export const UNDISPLAYABLE_PICTURE = '图片文件无法显示，可点击重试'
export const NOT_A_WEB_ADDRESS = '不支持的图片地址'

export interface LazyArchivedImagesOptions {
  /** The view's root element; only placeholders inside it are observed. */
  root: MaybeRefOrGetter<Element | null | undefined>
  /** Attribute that carries a placeholder's remote address, e.g. `data-archive-image`. */
  attribute: string
  /** How far above and below the visible area a placeholder starts loading, in CSS pixels. */
  margin: number
  /** Console warning when the archived copy cannot be had and QQ is asked instead. */
  localFailureWarning: string
  /** Console error when QQ's copy cannot be had either. */
  failureLogLine: string
  /**
   * The element that scrolls the page. Visibility is measured against it: the shell's content
   * area clips everything below its own bottom, so margins on the window alone would never see
   * a placeholder before it is on screen. Defaults to the shell's `.app-shell`.
   */
  scrollContainer?: () => Element | null
}

/** Only addresses of the web are ever fetched; a stored `javascript:` or `file:` one is refused. */
export function isWebAddress(address: string): boolean {
  return /^https?:\/\//i.test(address)
}

/** An attribute's number, or undefined when the attribute is missing, empty or not a number. */
function numberAttribute(element: Element, name: string): number | undefined {
  const text = element.getAttribute(name)
  if (text === null || text.trim() === '') return undefined
  const value = Number(text)
  return Number.isFinite(value) ? value : undefined
}

const isObjectUrl = (url: string | undefined): url is string => url !== undefined && url.startsWith('blob:')

export function useLazyArchivedImages(options: LazyArchivedImagesOptions) {
  // Keyed by the remote address exactly as the back end sent it.
  const displayed = reactive(new Map<string, string>())
  const loading = reactive(new Set<string>())
  const errors = reactive(new Map<string, string>())
  const remoteFallback = reactive(new Set<string>())

  // The load that currently owns an address's loading flag; a reset or a newer load takes it.
  const owners = new Map<string, object>()
  let observer: IntersectionObserver | undefined
  let disposed = false

  function begin(address: string): object {
    const owner = {}
    owners.set(address, owner)
    loading.add(address)
    return owner
  }

  function end(address: string, owner: object) {
    if (owners.get(address) !== owner) return
    owners.delete(address)
    loading.delete(address)
  }

  /** Records a finished load; answers false when nobody can show it any more. */
  function show(address: string, url: string): boolean {
    if (disposed || displayed.has(address)) {
      // The view is gone, or a load started after a reset got there first.
      if (isObjectUrl(url)) URL.revokeObjectURL(url)
      return false
    }
    displayed.set(address, url)
    return true
  }

  function fail(address: string, owner: object, error: unknown) {
    if (!disposed && owners.get(address) === owner) errors.set(address, failureText(error))
  }

  async function remote(address: string): Promise<string> {
    if (!isWebAddress(address)) throw new Error(NOT_A_WEB_ADDRESS)
    return loadRemoteImage(address)
  }

  async function loadPicture(address: string, postId?: number, pictureIndex?: number): Promise<void> {
    if (disposed || address === '' || displayed.has(address) || loading.has(address)) return
    const owner = begin(address)
    errors.delete(address)
    remoteFallback.delete(address)
    try {
      if (postId !== undefined && pictureIndex !== undefined) {
        try {
          const path = await loadArchivedImage(postId, pictureIndex)
          show(address, assetUrl(path))
          return
        } catch (error) {
          if (disposed) return
          console.warn(options.localFailureWarning, error)
        }
      }
      try {
        show(address, await remote(address))
      } catch (error) {
        fail(address, owner, error)
        if (!disposed) console.error(options.failureLogLine, error)
      }
    } finally {
      end(address, owner)
    }
  }

  /** Handler of a shown picture that the web view could not display. */
  async function retryRemotePicture(address: string): Promise<void> {
    if (disposed || address === '' || loading.has(address)) return
    const shown = displayed.get(address)
    displayed.delete(address)
    if (isObjectUrl(shown)) URL.revokeObjectURL(shown)
    if (remoteFallback.has(address)) {
      errors.set(address, UNDISPLAYABLE_PICTURE)
      return
    }
    remoteFallback.add(address)
    const owner = begin(address)
    try {
      show(address, await remote(address))
    } catch (error) {
      fail(address, owner, error)
    } finally {
      end(address, owner)
    }
  }

  function observePictures() {
    observer?.disconnect()
    observer = undefined
    const root = toValue(options.root)
    if (disposed || !root || typeof IntersectionObserver === 'undefined') return
    const scrollContainer = options.scrollContainer ?? (() => document.querySelector('.app-shell'))
    const watcher = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue
          const element = entry.target
          watcher.unobserve(element)
          void loadPicture(
            element.getAttribute(options.attribute) ?? '',
            numberAttribute(element, 'data-dynamic-id'),
            numberAttribute(element, 'data-picture-index'),
          )
        }
      },
      { root: scrollContainer(), rootMargin: `${options.margin}px 0px` },
    )
    observer = watcher
    for (const element of root.querySelectorAll(`[${options.attribute}]`)) watcher.observe(element)
  }

  function resetPictures() {
    observer?.disconnect()
    observer = undefined
    for (const url of displayed.values()) if (isObjectUrl(url)) URL.revokeObjectURL(url)
    displayed.clear()
    loading.clear()
    errors.clear()
    remoteFallback.clear()
    owners.clear()
  }

  function dispose() {
    resetPictures()
    disposed = true
  }

  if (getCurrentScope()) onScopeDispose(dispose)

  return { displayed, loading, errors, remoteFallback, loadPicture, retryRemotePicture, observePictures, resetPictures, dispose }
}

export type LazyArchivedImages = ReturnType<typeof useLazyArchivedImages>
