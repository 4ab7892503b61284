/** The rules of `css` that the `screens` (markup put into the page's #app) can show, as CSS text. */
export function criticalCss(css: string, screens: string[]): string
