// The rules inlined for the first screens: what a screen shows must keep its rules, in the
// stylesheet's cascade order, and what it cannot show may go.
import { expect, test } from 'vitest'
import { criticalCss } from '../criticalCss.mjs'

const SCREEN = '<div class="shell" style="color: var(--inline-colour)"><button class="go">进入</button><i class="pi pi-check"></i></div>'

test('rules are kept for what the screen shows, in their layers and media, and no others', () => {
  const css = [
    '@layer reset,primevue;',
    '@layer primevue{.go{color:red}.absent{color:blue}}',
    '@media (width<=767px){.shell{padding:0}.absent{padding:1px}}',
    '.shell>.go,.absent{margin:0}',
    '.dark .go{color:white}',
    '.go[data-x="a{b}"]{color:green}',
    '.pi-check:before{content:"\\e909"}',
    '.go:hover,.go:focus-visible{outline:1px solid}',
    '.go:not(:hover){opacity:1}',
    '.absent:hover{outline:0}',
    '::selection{color:red}',
    '.shell{background:url(data:image/png;base64,AAA;)}',
    '@font-face{font-family:icons;src:url(/i.woff2)}',
  ].join('')
  expect(criticalCss(css, [SCREEN])).toBe(
    [
      '@layer reset,primevue;',
      '@layer primevue{.go{color:red}}',
      '@media (width<=767px){.shell{padding:0}}',
      '.shell>.go,.absent{margin:0}',
      '.pi-check:before{content:"\\e909"}',
      '.go:hover,.go:focus-visible{outline:1px solid}',
      '.go:not(:hover){opacity:1}',
      '::selection{color:red}',
      '.shell{background:url(data:image/png;base64,AAA;)}',
      '@font-face{font-family:icons;src:url(/i.woff2)}',
    ].join(''),
  )
})

test('a layer that keeps no rule still takes its place in the order of layers', () => {
  const css = '@layer reset{.absent{margin:0}}@layer primevue{.go{color:red}}'
  expect(criticalCss(css, [SCREEN])).toBe('@layer reset,primevue;@layer primevue{.go{color:red}}')
})

test('custom properties are kept when something kept refers to them, directly or through another', () => {
  const css = [
    ':root{--a:var(--b);--b:var(--c, 1px);--c:2px;--unused:var(--c);--inline-colour:red;--anim:spin}',
    '.go{padding:var(--a);animation:var(--anim) 1s}',
    '.absent{margin:var(--only-absent)}',
    ':root{--only-absent:0}',
    '@keyframes spin{to{transform:rotate(1turn)}}',
    '@keyframes unused{to{opacity:0}}',
  ].join('')
  expect(criticalCss(css, [SCREEN])).toBe(
    ':root{--a:var(--b);--b:var(--c, 1px);--c:2px;--inline-colour:red;--anim:spin}' +
      '.go{padding:var(--a);animation:var(--anim) 1s}@keyframes spin{to{transform:rotate(1turn)}}',
  )
})
