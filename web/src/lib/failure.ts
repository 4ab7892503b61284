/**
 * How a failure reads on screen: a back-end message (a plain string) unchanged, a failure raised
 * by the interface itself in its text form ("Error: …"), and `fallback` when there is no text.
 */
export function failureText(error: unknown, fallback = ''): string {
  if (error === undefined || error === null || error === '') return fallback
  const text = String(error)
  return text === '' ? fallback : text
}
