import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import Tooltip from 'primevue/tooltip'
import 'primeicons/primeicons.css'
// The library's theme, rendered at build time (see primevueTheme.mjs).
import 'virtual:primevue-theme.css'
import './styles/main.css'
import App from './App.vue'
import { router } from './router'
import { installInputGuards } from './lib/inputGuards'

installInputGuards(document)

const app = createApp(App)
app.use(createPinia())
app.use(router)
app.use(PrimeVue, { theme: 'none' })
app.directive('tooltip', Tooltip)
app.mount('#app')
