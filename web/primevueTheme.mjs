// The component library's theme, rendered once at build time.
//
// In its styled mode the library turns its preset into stylesheets while the page starts: the
// whole token tree on installation, then each component's on its first mount. That was about a
// tenth of a second of script before the first frame, repeated on every start for the same result.
// Here each component the interface uses is mounted once in a headless document with the same
// theme options, and the stylesheets it injects are collected in the order they appeared. The
// page then installs the library with `theme: 'none'` and loads this file as plain CSS.
import { Window } from 'happy-dom'

export const THEME_OPTIONS = {
  darkModeSelector: '.app-dark',
  // In a layer, so the application's own rules win over the library's at equal specificity; the
  // resets sit below it so they do not undo the library's component fonts.
  cssLayer: { name: 'primevue', order: 'reset, primevue' },
}

// Every component the interface imports, with what each needs to render its parts; a component
// missing here would show unstyled.
export const COMPONENTS = [
  ['button', { label: 'x', icon: 'pi pi-check', loading: true }],
  ['checkbox', {}],
  ['dialog', { visible: true, header: 'x', modal: true }],
  ['drawer', { visible: true, header: 'x' }],
  ['iconfield', {}],
  ['inputicon', {}],
  ['inputnumber', { modelValue: 1, showButtons: true }],
  ['inputtext', {}],
  ['paginator', { rows: 10, totalRecords: 100, rowsPerPageOptions: [10, 20] }],
  ['popover', {}],
  ['progressbar', { value: 50 }],
  ['select', { options: ['a'], modelValue: 'a', showClear: true, filter: true }],
  ['tag', { value: 'x' }],
  ['virtualscroller', { items: ['a'], itemSize: 10 }],
]

// The headless document becomes the global one, as in a page: meant for a process of its own.
export function installDocument() {
  const window = new Window({ url: 'https://localhost/' })
  for (const key of Object.getOwnPropertyNames(window)) {
    if (key in globalThis) continue
    Object.defineProperty(globalThis, key, { value: window[key], configurable: true, writable: true })
  }
  for (const key of ['window', 'document', 'navigator']) {
    Object.defineProperty(globalThis, key, { value: key === 'window' ? window : window[key], configurable: true, writable: true })
  }
}

/** The library's stylesheets for the interface's components, in injection order, as one CSS text. */
export async function renderPrimeVueTheme() {
  installDocument()
  const { createApp, h, nextTick, withDirectives } = await import('vue')
  const PrimeVue = (await import('primevue/config')).default
  const Tooltip = (await import('primevue/tooltip')).default
  const Aura = (await import('@primeuix/themes/aura')).default
  const components = []
  for (const [name, props] of COMPONENTS) components.push([(await import(`primevue/${name}`)).default, props])

  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp({
    render: () => [
      ...components.map(([component, props]) => h(component, props, { default: () => 'x' })),
      withDirectives(h('span'), [[Tooltip, 'x']]),
    ],
  })
  app.use(PrimeVue, { theme: { preset: Aura, options: THEME_OPTIONS } })
  app.mount(host)
  // Portals and overlays render after the first pass.
  for (let i = 0; i < 3; i++) await nextTick()

  const sheets = []
  for (const style of document.head.querySelectorAll('style[data-primevue-style-id]')) {
    // Each was a stylesheet of its own: a statement at its end (the layer order) lacks the
    // semicolon that separates it from what follows in one file.
    let css = (style.textContent ?? '').trim()
    if (css === '') continue
    if (!css.endsWith('}') && !css.endsWith(';')) css += ';'
    sheets.push(`/* ${style.getAttribute('data-primevue-style-id')} */\n${css}`)
  }
  return sheets.join('\n')
}

if (import.meta.url === `file://${process.argv[1]}`) {
  process.stdout.write(await renderPrimeVueTheme(), () => process.exit(0))
}
