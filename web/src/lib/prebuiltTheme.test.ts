import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
// @ts-expect-error the build script has no type declarations
import { COMPONENTS } from '../../primevueTheme.mjs'

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) return sources(path)
    return /\.(ts|vue)$/.test(entry.name) && !entry.name.includes('.test.') ? [path] : []
  })
}

describe('prebuilt component theme', () => {
  it('covers every component and directive the interface imports', () => {
    const imported = new Set<string>()
    for (const file of sources(join(__dirname, '..'))) {
      for (const match of readFileSync(file, 'utf8').matchAll(/from 'primevue\/([a-z]+)'/g)) imported.add(match[1])
    }
    imported.delete('config')
    const themed = new Set<string>([...COMPONENTS.map(([name]: [string]) => name), 'tooltip'])
    expect([...imported].filter((name) => !themed.has(name))).toEqual([])
  })
})
