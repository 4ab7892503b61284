// The component library declares its tokens on the document root, many as references to its
// colour-scheme tokens ("--p-inputtext-background: var(--p-form-field-background)"). A custom
// property is resolved where it is declared, so below the root those references keep their light
// values even inside `.app-dark`, where only the scheme tokens change. Re-declaring the references
// on `.app-dark` resolves them again there. The copies sit in the lowest layer, so the library's
// own dark declarations still win over them.

const ROOT_BLOCK = /:root,:host\{([^{}]*)\}/g
const MIRROR_ATTRIBUTE = 'data-theme-mirror'

/** The root declarations of a library stylesheet that refer to other tokens, re-scoped to `scope`. */
export function mirroredTokens(css: string, scope = '.app-dark'): string {
  const references: string[] = []
  for (const block of css.matchAll(ROOT_BLOCK)) {
    for (const declaration of block[1].split(';')) {
      if (declaration.startsWith('--') && declaration.includes('var(')) references.push(declaration)
    }
  }
  return references.length > 0 ? `@layer reset{${scope}{${references.join(';')}}}` : ''
}

function isLibraryStyle(node: Node): node is HTMLStyleElement {
  return node instanceof HTMLStyleElement && !node.hasAttribute(MIRROR_ATTRIBUTE) && node.hasAttribute('data-primevue-style-id')
}

/** Keeps a mirror of every library stylesheet's token references, now and as the library adds them. */
export function mirrorThemeTokens(doc: Document): void {
  const mirrors = new WeakMap<HTMLStyleElement, HTMLStyleElement>()
  const update = (style: HTMLStyleElement) => {
    let mirror = mirrors.get(style)
    if (!mirror) {
      mirror = doc.createElement('style')
      mirror.setAttribute(MIRROR_ATTRIBUTE, '')
      mirrors.set(style, mirror)
      doc.head.appendChild(mirror)
    }
    const css = mirroredTokens(style.textContent ?? '')
    if (mirror.textContent !== css) mirror.textContent = css
  }
  doc.head.querySelectorAll('style').forEach((style) => {
    if (isLibraryStyle(style)) update(style)
  })
  new MutationObserver((records) => {
    for (const record of records) {
      const target = record.type === 'characterData' ? record.target.parentNode : record.target
      if (target && isLibraryStyle(target)) update(target)
      record.addedNodes.forEach((node) => {
        if (isLibraryStyle(node)) update(node)
      })
    }
  }).observe(doc.head, { childList: true, subtree: true, characterData: true })
}
