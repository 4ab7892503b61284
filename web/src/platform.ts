// The one module that talks to the desktop shell. Everything else imports these functions, so
// tests can replace the whole shell with a fake module.
import { base64ToBytes, bytesToBase64 } from './lib/bytes'

interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
  service(name: string, args?: Record<string, unknown>): Promise<unknown>
  os: string
  assetUrl(path: string): string
}

declare global {
  interface Window {
    __ostrevane?: Bridge
  }
}

const BRIDGE_MISSING = 'Ostrevane command bridge is not available'

function bridge(): Bridge {
  const found = typeof window === 'undefined' ? undefined : window.__ostrevane
  if (!found) throw new Error(BRIDGE_MISSING)
  return found
}

/** The text of a rejection as the views show it: the back end's message unchanged. */
function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

async function call(kind: 'invoke' | 'service', name: string, args: Record<string, unknown>) {
  let b: Bridge
  try {
    b = bridge()
  } catch (error) {
    throw rejectionText(error)
  }
  try {
    return await b[kind](name, args)
  } catch (error) {
    // The views show a command's failure as a plain string, never as "Error: …".
    throw rejectionText(error)
  }
}

/** Runs a back-end command; rejects with the back end's message as a plain string. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return call('invoke', command, args) as Promise<T>
}

/** The operating-system name the shell gives the page; read anew on every call. */
export function osName(): string {
  try {
    return bridge().os ?? ''
  } catch {
    return ''
  }
}

export function isDesktop(): boolean {
  const os = osName()
  return os !== 'android' && os !== 'ios'
}

/** URL under which the page can load a local file of the asset scope. */
export function assetUrl(path: string): string {
  return bridge().assetUrl(path)
}

export interface HttpRequest {
  url: string
  method?: string
  headers?: [string, string][]
  body?: string
}

export interface HttpResponse {
  status: number
  headers: [string, string][]
  url: string
  bodyBase64: string
  body: Uint8Array
}

/** HTTP through the shell: caller headers go out unchanged, no cookie jar, whole body back. */
export async function httpFetch(request: HttpRequest): Promise<HttpResponse> {
  const args: Record<string, unknown> = { url: request.url }
  if (request.method !== undefined) args.method = request.method
  if (request.headers !== undefined) args.headers = request.headers
  if (request.body !== undefined) args.body = request.body
  const answer = (await call('service', 'http.fetch', args)) as {
    status: number
    headers?: [string, string][]
    bodyBase64?: string
    url?: string
  }
  const bodyBase64 = answer.bodyBase64 ?? ''
  return {
    status: answer.status,
    headers: answer.headers ?? [],
    url: answer.url ?? request.url,
    bodyBase64,
    body: base64ToBytes(bodyBase64),
  }
}

export interface SaveDialogOptions {
  defaultPath?: string
  title?: string
  filters?: { name: string; extensions: string[] }[]
}

/** The native save dialog; null when the user cancels. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const path = await call('service', 'dialog.save', { ...options })
  return typeof path === 'string' ? path : null
}

export async function writeTextFile(path: string, contents: string): Promise<void> {
  await call('service', 'fs.writeText', { path, contents })
}

export async function writeBinaryFile(path: string, bytes: Uint8Array): Promise<void> {
  await call('service', 'fs.writeBinary', { path, base64: bytesToBase64(bytes) })
}

/** Opens an address in the system's default browser or mail program. */
export async function openUrl(url: string): Promise<void> {
  await call('service', 'opener.open', { url })
}

export async function appVersion(): Promise<string> {
  return String(await call('service', 'app.version', {}))
}

export async function listWindows(): Promise<string[]> {
  const labels = await call('service', 'window.list', {})
  return Array.isArray(labels) ? labels.map(String) : []
}

export interface WindowOptions {
  label: string
  url: string
  title?: string
  width?: number
  height?: number
  minWidth?: number
  minHeight?: number
  center?: boolean
  resizable?: boolean
}

/**
 * Asks the shell for a new window. A request that cannot be sent throws at once; the returned
 * promise carries the outcome of the creation.
 */
export function createWindow(options: WindowOptions): Promise<void> {
  let sent: Promise<unknown>
  try {
    sent = bridge().service('window.create', { ...options })
  } catch (error) {
    throw rejectionText(error)
  }
  return sent.then(
    () => undefined,
    (error: unknown) => {
      throw rejectionText(error)
    },
  )
}

export async function focusWindow(label: string): Promise<void> {
  await call('service', 'window.focus', { label })
}

/** Asks the shell to close the main window; the shell may refuse, which the caller handles. */
export async function closeCurrentWindow(): Promise<void> {
  await call('service', 'window.close', { label: 'main' })
}
