// The page's font list, trimmed to the families this system has, before the first frame.
//
// WebKit looks a font list up family by family for every size and weight a page uses, and on a
// system with a large font set (the CJK families) each lookup of a family that no installed font
// bears costs a few milliseconds before it is passed over: about 50 ms of the first screen's
// frame went into looking up families that are not there. The shell lists the installed families,
// and the first script leaves the others out of the root's list. Generic families always stay,
// and so does a list that would otherwise lose every family.
//
// The function is inlined into index.html as its source text: it must stand on its own.

/**
 * The families of `list` (a computed font-family value) that `installed` names, generic ones
 * kept, in their order and as written; null when nothing would be dropped or nothing kept, or
 * when `installed` is empty.
 */
export function trimFontFamilies(list, installed) {
  // An empty list means the shell could not read the system's fonts, not that it has none.
  if (!installed.length) return null
  var key = function (name) {
    return name.replace(/\s+/g, '').toLowerCase()
  }
  var known = {}
  for (var i = 0; i < installed.length; i++) known[key(String(installed[i]))] = true
  var generic = /^(serif|sans-serif|monospace|cursive|fantasy|system-ui|math|emoji|fangsong|ui-[a-z-]+|-apple-system|-webkit-[a-z-]+)$/i
  var families = []
  var current = ''
  var quote = ''
  for (var at = 0; at <= list.length; at++) {
    var c = list.charAt(at)
    if (quote) {
      current += c
      if (c === '\\') current += list.charAt(++at)
      else if (c === quote) quote = ''
    } else if (c === '"' || c === "'") {
      current += c
      quote = c
    } else if (c === ',' || at === list.length) {
      if (current.trim()) families.push(current.trim())
      current = ''
    } else {
      current += c
    }
  }
  var kept = families.filter(function (family) {
    var quoted = family.charAt(0) === '"' || family.charAt(0) === "'"
    if (!quoted) return generic.test(family) || known[key(family)] === true
    return known[key(family.slice(1, -1).replace(/\\(.)/g, '$1'))] === true
  })
  if (kept.length === families.length || kept.length === 0) return null
  return kept.join(', ')
}
