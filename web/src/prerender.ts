// Built for the build's own use (see prerender.mjs), never loaded by the page.
import { nextTick } from 'vue'
import { createInterface } from './setup'
import { router } from './router'
import { DISCLAIMER_STORAGE_KEY, DISCLAIMER_VERSION } from './lib/disclaimer'

export { DISCLAIMER_STORAGE_KEY, DISCLAIMER_VERSION }

/** The markup the interface shows before any answer from the shell, with the disclaimer accepted or not. */
export async function renderFirstScreen(accepted: boolean): Promise<string> {
  if (accepted) localStorage.setItem(DISCLAIMER_STORAGE_KEY, DISCLAIMER_VERSION)
  else localStorage.removeItem(DISCLAIMER_STORAGE_KEY)
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createInterface()
  app.mount(host)
  await router.isReady()
  // Portals and the routed view render after the first pass.
  for (let i = 0; i < 5; i++) await nextTick()
  const html = host.innerHTML
  app.unmount()
  host.remove()
  return html
}
