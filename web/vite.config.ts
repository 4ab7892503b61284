import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  base: '/',
  plugins: [vue()],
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
