// The interface's first screens, rendered once at build time and shipped in index.html.
//
// The page's first frame used to wait for the main script: fetched, compiled, run, and the
// interface mounted, before anything but the background could show. The build now mounts the
// same interface in a headless document, in the state it has before the shell answered anything
// (the disclaimer on a first start, the overview once it was accepted), and index.html carries
// both renderings as inert templates. A small script in the page puts the right one in place
// while the document is parsed, so the first frame needs only the stylesheet; mounting the live
// interface then replaces it with the same picture.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { installDocument } from './primevueTheme.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

/** The page's entry compiled for Node: the interface's own code and libraries in one module. */
async function buildEntry() {
  const { build } = await import('vite')
  const vue = (await import('@vitejs/plugin-vue')).default
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevane-prerender-'))
  await build({
    configFile: false,
    root: here,
    logLevel: 'error',
    plugins: [vue()],
    resolve: { alias: { '@': path.join(here, 'src') } },
    build: {
      outDir,
      emptyOutDir: true,
      write: true,
      minify: false,
      lib: { entry: path.join(here, 'src', 'prerender.ts'), formats: ['es'], fileName: 'prerender' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  })
  return { outDir, entry: path.join(outDir, 'prerender.js') }
}

/** {key, version, disclaimer, overview}: the two screens and what tells them apart. */
export async function renderFirstScreens() {
  const { outDir, entry } = await buildEntry()
  try {
    installDocument()
    // The shell answers nothing here: every screen stays as it is before the first answer.
    window.__ostrevane = {
      invoke: () => new Promise(() => {}),
      service: () => new Promise(() => {}),
      os: 'linux',
      assetUrl: (file) => file,
    }
    const module = await import(pathToFileURL(entry).href)
    return {
      key: module.DISCLAIMER_STORAGE_KEY,
      version: module.DISCLAIMER_VERSION,
      disclaimer: await module.renderFirstScreen(false),
      overview: await module.renderFirstScreen(true),
    }
  } finally {
    fs.rmSync(outDir, { recursive: true, force: true })
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  process.stdout.write(JSON.stringify(await renderFirstScreens()), () => process.exit(0))
}
