import { execFileSync } from 'node:child_process'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import type { Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { mirroredTokens } from './src/lib/themeTokens.ts'
import { criticalCss } from './criticalCss.mjs'
import { trimFontFamilies } from './fontFamilies.mjs'

// The component library's theme as a stylesheet, rendered once per build. The rendering runs in a
// process of its own: it installs a headless document as the global one while it works.
function prebuiltTheme(): Plugin {
  const id = 'virtual:primevue-theme.css'
  const resolved = `\0${id}`
  let css = ''
  return {
    name: 'ostrevane-prebuilt-theme',
    buildStart() {
      const script = fileURLToPath(new URL('./primevueTheme.mjs', import.meta.url))
      css = execFileSync(process.execPath, [script], { encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 })
      if (!css.includes('@layer primevue')) throw new Error('the prebuilt theme came out empty')
      css += mirroredTokens(css)
    },
    resolveId: (source) => (source === id ? resolved : null),
    load: (source) => (source === resolved ? css : null),
  }
}

// The interface's first screens rendered at build time (see prerender.mjs), shipped in index.html
// as inert templates; a script placed after them puts the right one into #app while the document
// is parsed, after trimming the root's font list to the installed families (see fontFamilies.mjs).
// Transitions in them stay at their start until the live interface is mounted. Only the
// rules these screens use are inlined for the first frame (see criticalCss.mjs); the whole
// stylesheet is added once a frame has passed, and the main script (fetched at once) runs when it
// is in: run earlier, either would hold the first frame.
function prerenderedFirstScreens(): Plugin {
  return {
    name: 'ostrevane-prerendered-first-screens',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        const script = fileURLToPath(new URL('./prerender.mjs', import.meta.url))
        const screens = JSON.parse(
          execFileSync(process.execPath, [script], { encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 }),
        ) as { key: string; version: string; disclaimer: string; overview: string }
        if (!screens.disclaimer.includes('disclaimer') || !screens.overview.includes('app-shell')) {
          throw new Error('the prerendered first screens came out empty')
        }
        const tag = /<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html)
        if (!tag) throw new Error('index.html has no main script')
        const entry = tag[1]
        html = html.replace(tag[0], () => `<link rel="modulepreload" crossorigin href="${entry}">`)
        const link = /<link rel="stylesheet" crossorigin href="\/([^"]+)">/.exec(html)
        const sheet = link ? context.bundle?.[link[1]] : undefined
        if (!link || sheet?.type !== 'asset') throw new Error('index.html has no stylesheet')
        const critical = criticalCss(String(sheet.source), [screens.disclaimer, screens.overview])
        if (critical.includes('</')) throw new Error('the first screens\' rules cannot be inlined')
        html = html.replace(link[0], () => `<style>${critical}</style>`)
        const choose = `(function () {
  var accepted = false
  try { accepted = localStorage.getItem(${JSON.stringify(screens.key)}) === ${JSON.stringify(screens.version)} } catch (e) {}
  var screen = document.getElementById(accepted ? 'first-screen-overview' : 'first-screen-disclaimer')
  var root = document.getElementById('app')
  var fonts = window.__ostrevane && window.__ostrevane.fontFamilies
  if (fonts) {
    var html = document.documentElement
    var trimmed = (${trimFontFamilies.toString()})(getComputedStyle(html).fontFamily, fonts)
    if (trimmed) html.style.fontFamily = trimmed
  }
  root.setAttribute('data-first-screen', '')
  root.appendChild(screen.content.cloneNode(true))
  requestAnimationFrame(function () {
    setTimeout(function () {
      var sheet = document.createElement('link')
      sheet.rel = 'stylesheet'
      sheet.crossOrigin = ''
      sheet.href = ${JSON.stringify(`/${link[1]}`)}
      function start() { import(${JSON.stringify(entry)}) }
      sheet.addEventListener('load', start)
      sheet.addEventListener('error', start)
      document.head.appendChild(sheet)
    })
  })
})()`
        const body = `<div id="app"></div>
    <template id="first-screen-disclaimer">${screens.disclaimer}</template>
    <template id="first-screen-overview">${screens.overview}</template>
    <style>#app[data-first-screen] * { animation-play-state: paused !important; transition: none !important; }</style>
    <script>${choose}</script>`
        if (!html.includes('<div id="app"></div>')) throw new Error('index.html lost its #app element')
        // A function, so that no $ in the markup is read as a replacement pattern.
        return html.replace('<div id="app"></div>', () => body)
      },
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), prebuiltTheme(), prerenderedFirstScreens()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The files are embedded into the program; a map would only add weight.
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // Full mounts with PrimeVue can take seconds on a loaded two-core machine; a test still ends
    // as soon as it passes.
    testTimeout: 30000,
    // Times are shown in local time; the expected texts are those of China Standard Time.
    env: { TZ: 'Asia/Shanghai' },
  },
})
