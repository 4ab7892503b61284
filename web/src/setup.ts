// The interface as one application object: the page mounts it, and the build renders its first
// screens from it (see prerender.mjs).
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import Tooltip from 'primevue/tooltip'
import App from './App.vue'
import { router } from './router'

export function createInterface() {
  const app = createApp(App)
  app.use(createPinia())
  app.use(router)
  app.use(PrimeVue, { theme: 'none' })
  app.directive('tooltip', Tooltip)
  return app
}
