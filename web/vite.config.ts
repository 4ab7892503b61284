import { execFileSync } from 'node:child_process'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import type { Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { mirroredTokens } from './src/lib/themeTokens.ts'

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

export default defineConfig({
  base: '/',
  plugins: [vue(), prebuiltTheme()],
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
