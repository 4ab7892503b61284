/** The families of `list` that `installed` names (generic ones kept), or null to leave it as is. */
export function trimFontFamilies(list: string, installed: readonly string[]): string | null
