import 'primeicons/primeicons.css'
// The library's theme, rendered at build time (see primevueTheme.mjs).
import 'virtual:primevue-theme.css'
import './styles/main.css'
import { createInterface } from './setup'
import { installInputGuards } from './lib/inputGuards'

installInputGuards(document)

// The page may already show its first screen, rendered at build time and held at the start of its
// transitions (see prerender.mjs); mounting replaces it with the live one, which runs them.
const root = document.getElementById('app')!
root.removeAttribute('data-first-screen')
createInterface().mount(root)
