// Stands in for the shell in unit tests: vi.mock('@/platform', () => import('@/test/fakePlatform')).
import type { HttpRequest, HttpResponse, WindowOptions } from '@/platform'
import { bytesToBase64 } from '@/lib/bytes'

export interface FakeHttpAnswer {
  status?: number
  headers?: [string, string][]
  body?: Uint8Array | string
}

type Handler = (args: Record<string, unknown>) => unknown

export const fake = {
  os: 'linux',
  commands: new Map<string, Handler>(),
  calls: [] as { name: string; args: Record<string, unknown> }[],
  http: undefined as undefined | ((request: HttpRequest) => FakeHttpAnswer | Promise<FakeHttpAnswer>),
  httpCalls: [] as HttpRequest[],
  services: new Map<string, Handler>(),
  unsendable: new Set<string>(),
  serviceCalls: [] as { name: string; args: Record<string, unknown> }[],
  reset() {
    this.os = 'linux'
    this.commands.clear()
    this.calls = []
    this.http = undefined
    this.httpCalls = []
    this.services.clear()
    this.unsendable.clear()
    this.serviceCalls = []
  },
  /** Answers `name` with each value in turn (the last one repeats); Error values reject. */
  answer(name: string, ...answers: unknown[]) {
    let index = 0
    this.commands.set(name, () => {
      const value = answers[Math.min(index++, answers.length - 1)]
      if (value instanceof Error) throw value.message
      return typeof value === 'function' ? (value as () => unknown)() : value
    })
  },
  names() {
    return this.calls.map((call) => call.name)
  },
}

async function run(table: Map<string, Handler>, log: { name: string; args: Record<string, unknown> }[], name: string, args: Record<string, unknown>) {
  log.push({ name, args })
  const handler = table.get(name)
  if (!handler) throw `Command ${name} not found`
  try {
    return await handler(args)
  } catch (error) {
    throw typeof error === 'string' ? error : (error as Error).message
  }
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return run(fake.commands, fake.calls, name, args) as Promise<T>
}

export const osName = () => fake.os
export const isDesktop = () => fake.os !== 'android' && fake.os !== 'ios'
export const assetUrl = (path: string) => `asset://localhost/${encodeURIComponent(path)}`

export async function httpFetch(request: HttpRequest): Promise<HttpResponse> {
  fake.httpCalls.push(request)
  if (!fake.http) throw 'http: no route'
  const answer = await fake.http(request)
  const body =
    typeof answer.body === 'string'
      ? new TextEncoder().encode(answer.body)
      : (answer.body ?? new Uint8Array())
  return {
    status: answer.status ?? 200,
    headers: answer.headers ?? [],
    url: request.url,
    body,
    bodyBase64: bytesToBase64(body),
  }
}

const service = (name: string, args: Record<string, unknown>) => run(fake.services, fake.serviceCalls, name, args)

export const saveDialog = async (options = {}) => (await service('dialog.save', options)) as string | null
export const writeTextFile = async (path: string, contents: string) => void (await service('fs.writeText', { path, contents }))
export const writeBinaryFile = async (path: string, bytes: Uint8Array) =>
  void (await service('fs.writeBinary', { path, base64: bytesToBase64(bytes) }))
export const openUrl = async (url: string) => void (await service('opener.open', { url }))
export const appVersion = async () => String(await service('app.version', {}))
export const listWindows = async () => (await service('window.list', {})) as string[]
// Like the shell: a request that cannot be sent (fake.unsendable) throws before any promise exists.
export function createWindow(options: WindowOptions): Promise<void> {
  if (fake.unsendable.has('window.create')) throw 'window.create cannot be sent'
  return service('window.create', { ...options }).then(() => undefined)
}
export const focusWindow = async (label: string) => void (await service('window.focus', { label }))
export const closeCurrentWindow = async () => void (await service('window.close', { label: 'main' }))
