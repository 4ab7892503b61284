import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import Tooltip from 'primevue/tooltip'
import Aura from '@primeuix/themes/aura'
import 'primeicons/primeicons.css'
import './styles/main.css'
import App from './App.vue'
import { router } from './router'
import { installInputGuards } from './lib/inputGuards'
import { mirrorThemeTokens } from './lib/themeTokens'

installInputGuards(document)
mirrorThemeTokens(document)

const app = createApp(App)
app.use(createPinia())
app.use(router)
app.use(PrimeVue, {
  theme: {
    preset: Aura,
    // In a layer, so the application's own rules win over the library's at equal specificity;
    // the resets sit below it so they do not undo the library's component fonts.
    options: { darkModeSelector: '.app-dark', cssLayer: { name: 'primevue', order: 'reset, primevue' } },
  },
})
app.directive('tooltip', Tooltip)
app.mount('#app')
