// The part of the stylesheet that the prerendered first screens need, inlined in index.html.
//
// The whole stylesheet (the library's theme with its thousands of tokens, the icons, every view)
// is parsed and matched before the first frame if the page links it in its head: about a tenth of
// a second on the way to a screen that uses a small part of it. The build keeps here the rules
// whose selectors match an element of one of the first screens, and of the custom properties only
// those that something kept refers to. The page paints its first frame with these, then applies
// the whole stylesheet (the same rules again, in the same order and layers, so nothing changes on
// the screen) before the live interface is mounted.
import { Window } from 'happy-dom'

// ---- A reader for the minified stylesheet the build writes: rules, at-rules and declarations,
// with strings, comments and bracketed parts (url(data:…;…), attribute selectors) read as a whole.

/** Index just past the string, comment or bracket group that starts at `at`, or `at + 1`. */
function skip(css, at) {
  const c = css[at]
  if (c === '"' || c === "'") {
    let i = at + 1
    while (i < css.length && css[i] !== c) i += css[i] === '\\' ? 2 : 1
    return i + 1
  }
  if (c === '/' && css[at + 1] === '*') {
    const end = css.indexOf('*/', at + 2)
    return end < 0 ? css.length : end + 2
  }
  if (c === '(' || c === '[') {
    const close = c === '(' ? ')' : ']'
    let i = at + 1
    while (i < css.length && css[i] !== close) i = skip(css, i)
    return i + 1
  }
  return at + 1
}

/** `text` cut at every top-level `separator` (outside strings, comments and brackets). */
export function splitTopLevel(text, separator) {
  const parts = []
  let start = 0
  for (let i = 0; i < text.length; ) {
    if (text[i] === separator) {
      parts.push(text.slice(start, i))
      start = i + 1
      i++
    } else {
      i = skip(text, i)
    }
  }
  parts.push(text.slice(start))
  return parts.map((part) => part.trim()).filter((part) => part !== '')
}

/** The nodes of a stylesheet: {prelude, block} for rules and block at-rules, {statement} else. */
export function parseStylesheet(css) {
  const nodes = []
  let start = 0
  let i = 0
  while (i < css.length) {
    const c = css[i]
    if (c === ';') {
      const statement = css.slice(start, i).trim()
      if (statement) nodes.push({ statement: `${statement};` })
      start = ++i
    } else if (c === '{') {
      let depth = 1
      let j = i + 1
      while (j < css.length && depth > 0) {
        if (css[j] === '{') depth++
        else if (css[j] === '}') depth--
        j = depth > 0 ? skip(css, j) : j
      }
      nodes.push({ prelude: css.slice(start, i).trim(), block: css.slice(i + 1, j) })
      start = i = j + 1
    } else if (c === '/' && css[i + 1] === '*' && css.slice(start, i).trim() === '') {
      start = i = skip(css, i)
    } else {
      i = skip(css, i)
    }
  }
  return nodes
}

// At-rules whose block holds rules; every other at-rule's block is kept or dropped whole.
const GROUPING = /^@(media|supports|layer|container|scope)\b/

// ---- Which selectors the first screens match.

// States the first frame cannot be in yet, or that a pointer resting over the window may give it:
// a selector with them counts as matching if it matches without them. Pseudo-elements count as
// their element.
const DYNAMIC =
  /::?(?:before|after|first-line|first-letter|placeholder|selection|marker|backdrop|file-selector-button|-webkit-[\w-]+|-moz-[\w-]+)|:(?:hover|focus-visible|focus-within|focus|active|visited|target|placeholder-shown|autofill|-webkit-autofill)(?![\w-])/g

const NESTED_DYNAMIC = new RegExp(`\\([^()]*(?:${DYNAMIC.source})`)

/** A test of a selector list against the given screens' markup, each inside the page's #app. */
function selectorMatcher(screens) {
  const documents = screens.map((markup) => {
    const { document } = new Window({ url: 'https://localhost/' })
    document.documentElement.setAttribute('lang', 'zh-CN')
    document.body.innerHTML = `<div id="app" data-first-screen>${markup}</div>`
    return document
  })
  const cache = new Map()
  const matches = (selector) => {
    if (!cache.has(selector)) {
      // Inside :not() and its kin a state turns the test around: such a selector is kept.
      if (NESTED_DYNAMIC.test(selector)) {
        cache.set(selector, true)
        return true
      }
      let plain = selector.replace(DYNAMIC, '').trim()
      // A compound left empty stands for any element (`::selection`, `.a > :hover`).
      plain = plain.replace(/(^|[\s>+~(,])(?=$|[\s>+~),])/g, '$1*')
      let found
      try {
        found = documents.some((document) => document.querySelector(plain) !== null)
      } catch {
        // A selector the headless document cannot read is kept: leaving out a rule the screen
        // needs would show, keeping one more would not.
        found = true
      }
      cache.set(selector, found)
    }
    return cache.get(selector)
  }
  return (prelude) => splitTopLevel(prelude, ',').some(matches)
}

// ---- Custom properties: declared by the thousand, used by a few of the kept rules.

const REFERENCE = /var\(\s*(--[\w-]+)/g
const references = (text) => [...text.matchAll(REFERENCE)].map((m) => m[1])

/** Name and value of a custom property declaration, or null for any other declaration. */
function customProperty(declaration) {
  if (!declaration.startsWith('--')) return null
  const colon = declaration.indexOf(':')
  return colon < 0 ? null : { name: declaration.slice(0, colon).trim(), value: declaration.slice(colon + 1) }
}

/**
 * The rules of `css` that the `screens` (markup put into the page's #app) can show, as CSS text,
 * led by the stylesheet's order of layers so that the kept rules cascade as in the whole.
 */
export function criticalCss(css, screens) {
  const matches = selectorMatcher(screens)
  const layers = []
  const noteLayers = (names) => {
    for (const name of splitTopLevel(names, ',')) if (!layers.includes(name)) layers.push(name)
  }

  // The matching rules, with their at-rules around them; custom properties are pruned below.
  const select = (nodes) => {
    const kept = []
    for (const node of nodes) {
      if (node.statement) {
        if (node.statement.startsWith('@layer')) noteLayers(node.statement.slice(6, -1))
        else if (!node.statement.startsWith('@charset')) kept.push(node)
        continue
      }
      if (GROUPING.test(node.prelude)) {
        if (node.prelude.startsWith('@layer')) noteLayers(node.prelude.slice(6))
        const children = select(parseStylesheet(node.block))
        if (children.length > 0) kept.push({ prelude: node.prelude, children })
      } else if (node.prelude.startsWith('@')) {
        kept.push(node)
      } else if (matches(node.prelude)) {
        kept.push({ prelude: node.prelude, declarations: splitTopLevel(node.block, ';') })
      }
    }
    return kept
  }
  let kept = select(parseStylesheet(css))

  // Animations named by a kept declaration (the library names some in its tokens).
  const declarationText = (nodes) =>
    nodes.map((node) => (node.children ? declarationText(node.children) : (node.declarations ?? []).join(';'))).join(';')
  const used = declarationText(kept)
  const keepAnimations = (nodes) =>
    nodes.filter((node) => {
      if (node.children) node.children = keepAnimations(node.children)
      const name = /^@(?:-webkit-)?keyframes\s+(\S+)/.exec(node.prelude ?? '')?.[1]
      return !name || new RegExp(`(^|[\\s:,])${name.replace(/[^\w-]/g, '\\$&')}($|[\\s;,!])`).test(used)
    })
  kept = keepAnimations(kept)

  // Custom properties referred to by a kept declaration, by the screens' inline styles, or by a
  // custom property so referred to.
  const wanted = new Set(screens.flatMap(references))
  const declared = new Map()
  const visit = (nodes) => {
    for (const node of nodes) {
      if (node.children) visit(node.children)
      else if (node.declarations) {
        for (const declaration of node.declarations) {
          const custom = customProperty(declaration)
          if (custom) declared.set(custom.name, [...(declared.get(custom.name) ?? []), custom.value])
          else references(declaration).forEach((name) => wanted.add(name))
        }
      } else if (node.block !== undefined) {
        references(node.block).forEach((name) => wanted.add(name))
      }
    }
  }
  visit(kept)
  for (const pending = [...wanted]; pending.length > 0; ) {
    for (const value of declared.get(pending.pop()) ?? []) {
      for (const name of references(value)) {
        if (!wanted.has(name)) {
          wanted.add(name)
          pending.push(name)
        }
      }
    }
  }

  const write = (nodes) =>
    nodes
      .map((node) => {
        if (node.statement) return node.statement
        if (node.children) {
          const inner = write(node.children)
          return inner ? `${node.prelude}{${inner}}` : ''
        }
        if (node.declarations) {
          const declarations = node.declarations.filter((d) => {
            const custom = customProperty(d)
            return !custom || wanted.has(custom.name)
          })
          return declarations.length > 0 ? `${node.prelude}{${declarations.join(';')}}` : ''
        }
        return `${node.prelude}{${node.block}}`
      })
      .join('')
  const body = write(kept)
  return layers.length > 0 ? `@layer ${layers.join(',')};${body}` : body
}
