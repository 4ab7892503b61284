import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from '@/test/fakePlatform'
import { mountWith } from '@/test/mountWith'
import { useAuthStore } from '@/stores/auth'
import type { ArchiveProgress, ArchiveSkipItem } from '@/lib/qzone'
import TasksView from './TasksView.vue'

vi.mock('@/platform', () => import('@/test/fakePlatform'))

const START = Date.UTC(2024, 4, 3, 6, 0, 0)
const base: ArchiveProgress = { status: 'idle', pages: 0, fetched: 0, saved: 0, skipped: 0, message: '尚未开始归档', retryAt: null, batchRetry: null }
const progress = (extra: Partial<ArchiveProgress>): ArchiveProgress => ({ ...base, ...extra })

function skip(id: number, resolved: boolean): ArchiveSkipItem {
  return {
    id,
    pageNumber: id,
    cursorOffset: id * 10,
    offsetAdvance: 10,
    error: '请求失败',
    skippedAt: START / 1000,
    retryCount: 0,
    lastRetryAt: null,
    resolvedAt: resolved ? START / 1000 : null,
    recoveredRecords: resolved ? 4 : 0,
  }
}

let wrapper: VueWrapper

async function mountTasks(loggedIn = true) {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (loggedIn) {
    const auth = useAuthStore()
    auth.status = 'success'
    auth.user = { uin: '10001', nickname: '小明' }
  }
  const mounted = await mountWith(TasksView, { path: '/tasks', pinia })
  wrapper = mounted.wrapper
  await vi.advanceTimersByTimeAsync(0)
  return wrapper
}

const button = (selector: string) => wrapper.find<HTMLButtonElement>(selector)
const progressCalls = () => fake.names().filter((name) => name === 'get_archive_progress').length

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(START)
  fake.reset()
  fake.answer('list_archive_skips', [])
  fake.answer('cancel_feed_archive', null)
})

afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

describe('tasks view', () => {
  it('counts a rate-limit wait down with each tick, then offers to continue', async () => {
    fake.answer('get_archive_progress', progress({ status: 'limited', retryAt: START / 1000 + 125, message: '已达到频率上限' }))
    await mountTasks()
    expect(button('.task-start-button').text()).toBe('请等待 02:05')
    expect(button('.task-start-button').element.disabled).toBe(true)
    expect(wrapper.find('.task-rate-limit').text()).toContain('等待 02:05 后可继续。')

    await vi.advanceTimersByTimeAsync(6000)
    expect(button('.task-start-button').text()).toBe('请等待 01:59')

    await vi.advanceTimersByTimeAsync(120_000)
    expect(button('.task-start-button').text()).toBe('继续归档')
    expect(button('.task-start-button').element.disabled).toBe(false)
    expect(wrapper.find('.task-rate-limit').text()).toContain('现在可以继续归档。')
  })

  it('keeps polling after a refused start while a task runs, and stops once it ends', async () => {
    const answers = [base, progress({ status: 'running' }), progress({ status: 'running' }), progress({ status: 'running' })]
    fake.commands.set('get_archive_progress', () => answers.shift() ?? progress({ status: 'completed' }))
    fake.answer('start_feed_archive', new Error('已有归档任务正在运行'))
    await mountTasks()
    await button('.task-start-button').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.calls.find((call) => call.name === 'start_feed_archive')?.args).toEqual({ intervalMs: 3000 })
    expect(button('.task-start-button').text()).toBe('归档中…')

    await vi.advanceTimersByTimeAsync(600 * 4)
    expect(wrapper.find('.task-status-tag').text()).toBe('已完成')
    const settled = progressCalls()
    await vi.advanceTimersByTimeAsync(600 * 10)
    expect(progressCalls()).toBe(settled)
  })

  it('cancels a running task and shows the progress the back end reports after it', async () => {
    let cancelled = false
    fake.commands.set('get_archive_progress', () =>
      cancelled
        ? progress({ status: 'cancelled', pages: 2, saved: 20, message: '归档已取消，已保存 20 条记录' })
        : progress({ status: 'running', pages: 1, message: '正在归档…' }),
    )
    fake.commands.set('cancel_feed_archive', () => {
      cancelled = true
      return null
    })
    await mountTasks()
    expect(button('.task-cancel-button').exists()).toBe(true)
    await button('.task-cancel-button').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.names().filter((name) => name === 'cancel_feed_archive')).toHaveLength(1)
    expect(wrapper.find('.task-message').text()).toBe('归档已取消，已保存 20 条记录')
    expect(button('.task-cancel-button').exists()).toBe(false)
    // A poll already under way may still land; after it the polling stops.
    await vi.advanceTimersByTimeAsync(600)
    const settled = progressCalls()
    await vi.advanceTimersByTimeAsync(600 * 10)
    expect(progressCalls()).toBe(settled)
  })

  it('stops a batch once and reports what it recovered', async () => {
    const batch = deferred<unknown>()
    let running = false
    fake.commands.set('get_archive_progress', () =>
      running ? progress({ batchRetry: { current: 2, total: 3, recovered: 1, failed: 0 } }) : base,
    )
    fake.answer('list_archive_skips', [skip(1, false), skip(2, false), skip(3, false)])
    fake.commands.set('retry_all_archive_skips', () => batch.promise)
    await mountTasks()

    running = true
    await button('.task-retry-all-button').trigger('click')
    await vi.advanceTimersByTimeAsync(600)
    expect(wrapper.find('.task-batch-progress').text()).toContain('正在重试 2/3 · 已恢复 1')
    expect(button('.task-start-button').text()).toBe('批量重试中…')

    await button('.task-stop-button').trigger('click')
    await button('.task-stop-button').trigger('click')
    expect(fake.names().filter((name) => name === 'cancel_feed_archive')).toHaveLength(1)
    expect(button('.task-stop-button').text()).toBe('正在停止…')
    expect(wrapper.find('.task-batch-progress').text()).toContain('等待当前请求结束后停止')

    running = false
    batch.resolve({ total: 3, recovered: 2, failed: 1, recoveredRecords: 8 })
    await vi.advanceTimersByTimeAsync(0)
    expect(wrapper.find('.task-skip-notice').text()).toBe('已停止批量重试：本次恢复 2 条，失败 1 条')
    expect(wrapper.find('.task-batch-progress').exists()).toBe(false)
    expect(wrapper.find('.task-stop-button').exists()).toBe(false)
    const settled = progressCalls()
    await vi.advanceTimersByTimeAsync(6000)
    expect(progressCalls()).toBe(settled)
  })

  it('picks up a batch started on an earlier visit', async () => {
    let running = true
    fake.commands.set('get_archive_progress', () =>
      running ? progress({ batchRetry: { current: 1, total: 2, recovered: 0, failed: 0 } }) : base,
    )
    fake.answer('list_archive_skips', [skip(1, false)])
    await mountTasks()
    expect(wrapper.find('.task-batch-progress').exists()).toBe(true)
    expect(wrapper.find('.task-stop-button').exists()).toBe(true)
    running = false
    await vi.advanceTimersByTimeAsync(600)
    expect(wrapper.find('.task-batch-progress').exists()).toBe(false)
    expect(button('.task-start-button').text()).toBe('开始归档')
  })

  it('switches from the resolved filter to all after clearing', async () => {
    fake.answer('get_archive_progress', base)
    fake.answer('list_archive_skips', [skip(1, false), skip(2, true), skip(3, true), skip(4, true)])
    fake.answer('clear_resolved_archive_skips', 3)
    await mountTasks()
    const tabs = wrapper.findAll('.task-skip-filter')
    expect(tabs.map((tab) => tab.text())).toEqual(['全部4', '待重试1', '已恢复3'])
    await tabs[2]!.trigger('click')
    expect(wrapper.findAll('.task-skip-item')).toHaveLength(3)
    await button('.task-clear-button').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(wrapper.find('.task-skip-notice').text()).toBe('已清理 3 条已恢复记录')
    expect(wrapper.find('.task-skip-filter.is-active').text()).toBe('全部4')
  })

  it.each([
    ['the result message', { success: true, message: '重试成功，已恢复 5 条接口记录' }, '重试成功，已恢复 5 条接口记录'],
    ['the failure text', new Error('请求频率保护中，请在 1714716000 后重试'), '请求频率保护中，请在 1714716000 后重试'],
  ])('a single retry shows %s', async (_case, answer, notice) => {
    fake.answer('get_archive_progress', base)
    fake.answer('list_archive_skips', [skip(1, false), skip(2, true)])
    fake.answer('retry_archive_skip', answer)
    await mountTasks()
    const items = wrapper.findAll('.task-skip-item')
    expect(items[0]!.text()).toContain('第 1 页 · offset 10–19')
    expect(items[1]!.find('button').element.disabled).toBe(true)
    await items[0]!.find('button').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.calls.find((call) => call.name === 'retry_archive_skip')?.args).toEqual({ id: 1 })
    expect(wrapper.find('.task-skip-notice').text()).toBe(notice)
  })

  it('asks to sign in when logged out and hides the skip list', async () => {
    fake.answer('get_archive_progress', base)
    await mountTasks(false)
    expect(button('.task-start-button').element.disabled).toBe(true)
    expect(wrapper.find('.task-login-notice').text()).toContain('请先登录 QQ 空间')
    expect(wrapper.find('.task-skips').exists()).toBe(false)
    expect(fake.names()).not.toContain('list_archive_skips')
  })
})
