// The root's font list trimmed to the installed families before the first frame.
import { expect, test } from 'vitest'
import { trimFontFamilies } from '../fontFamilies.mjs'

const LIST = 'Inter, "Noto Sans SC", "Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", system-ui, sans-serif'

test.each([
  ['families no font bears are dropped, generic ones kept', LIST, ['DejaVu Sans', 'Noto Sans CJK SC'], '"Noto Sans CJK SC", system-ui, sans-serif'],
  ['names compare without case and blanks, as fontconfig does', 'inter, "noto sans cjk sc", serif', ['Inter', 'NotoSansCJKSC'], null],
  ['unquoted names of several words', 'Inter, Noto Sans SC, monospace', ['Noto Sans SC'], 'Noto Sans SC, monospace'],
  ['a quoted generic name is a family like any other', '"serif", Inter, sans-serif', ['Inter'], 'Inter, sans-serif'],
  ['commas and escaped quotes inside a quoted name', '"A, B", "C \\"D\\"", cursive', ['A, B', 'C "D"'], null],
  ['single quotes', "'Noto Sans SC', 'Inter', fantasy", ['Inter'], "'Inter', fantasy"],
  ['nothing to drop', '"Noto Sans CJK SC", sans-serif', ['Noto Sans CJK SC'], null],
  ['a list that would lose every family stays as it is', 'Inter, "Noto Sans SC"', ['DejaVu Sans'], null],
  ["an empty list (the system's fonts could not be read) changes nothing", LIST, [], null],
])('%s', (_name, list, installed, trimmed) => {
  expect(trimFontFamilies(list, installed)).toBe(trimmed)
})

test('the function stands on its own, as index.html inlines its source text', () => {
  const inlined = new Function(`return (${trimFontFamilies.toString()})`)() as typeof trimFontFamilies
  expect(inlined(LIST, ['Noto Sans CJK SC'])).toBe('"Noto Sans CJK SC", system-ui, sans-serif')
})
