import { createWindow, focusWindow, listWindows, openUrl } from '@/platform'
import { QZONE_USER_SITE } from './hosts'

const LABEL = 'qzone-browser'

/** Shows QQ Zone in a window of its own; the system browser is the fallback. */
export async function openQzoneWindow(uin?: string): Promise<void> {
  const url = uin ? `${QZONE_USER_SITE}/${uin}` : QZONE_USER_SITE
  try {
    const labels = await listWindows()
    if (labels.includes(LABEL)) {
      await focusWindow(LABEL)
      return
    }
    // Sent without waiting: a request that cannot be sent throws here and falls back below; a
    // failure of the creation itself is not reported.
    createWindow({
      label: LABEL,
      url,
      title: 'QQ 空间',
      width: 1000,
      height: 720,
      minWidth: 480,
      minHeight: 500,
      center: true,
    }).catch(() => undefined)
  } catch {
    await openUrl(url).catch(() => undefined)
  }
}
