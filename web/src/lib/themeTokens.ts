// The component library declares its tokens on the document root, many as references to its
// colour-scheme tokens ("--p-inputtext-background: var(--p-form-field-background)"). A custom
// property is resolved where it is declared, so below the root those references keep their light
// values even inside `.app-dark`, where only the scheme tokens change. Re-declaring the references
// on `.app-dark` resolves them again there. The copies sit in the lowest layer, so the library's
// own dark declarations still win over them. The build appends them to the prebuilt theme.

const ROOT_BLOCK = /:root,:host\{([^{}]*)\}/g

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
