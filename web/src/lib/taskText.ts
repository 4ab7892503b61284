// Texts of the archiving-tasks view, kept apart from the component so they read as a table.
import type { ArchiveProgress, ArchiveSkipBatchRetryResult, ArchiveSkipItem } from './qzone'

export const STATUS_TAGS: Record<ArchiveProgress['status'], { label: string; severity: string }> = {
  idle: { label: '未开始', severity: 'secondary' },
  running: { label: '进行中', severity: 'info' },
  completed: { label: '已完成', severity: 'success' },
  cancelled: { label: '已取消', severity: 'warn' },
  limited: { label: '频率保护', severity: 'warn' },
  error: { label: '失败', severity: 'danger' },
}

export function secondsLeft(retryAt: number | null | undefined, nowMs: number): number {
  return Math.max(0, Math.ceil(((retryAt ?? 0) * 1000 - nowMs) / 1000))
}

export function countdownText(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`
}

export function offsetText(skip: Pick<ArchiveSkipItem, 'cursorOffset' | 'offsetAdvance'>): string {
  if (skip.offsetAdvance <= 0) return `${skip.cursorOffset}（待定位）`
  const last = skip.cursorOffset + skip.offsetAdvance - 1
  return last > skip.cursorOffset ? `${skip.cursorOffset}–${last}` : String(skip.cursorOffset)
}

export function timeText(unixSeconds: number | null | undefined): string {
  if (!unixSeconds) return '—'
  return new Date(unixSeconds * 1000).toLocaleString('zh-CN', { hour12: false })
}

export function batchText(progress: Pick<ArchiveProgress, 'batchRetry'>): string {
  const batch = progress.batchRetry
  if (!batch) return ''
  const text = `正在重试 ${Math.min(batch.current, batch.total)}/${batch.total} · 已恢复 ${batch.recovered}`
  return batch.failed !== 0 ? `${text} · 失败 ${batch.failed}` : text
}

export function batchNotice(result: ArchiveSkipBatchRetryResult, stopRequested: boolean): string {
  const failed = result.failed !== 0 ? `，失败 ${result.failed} 条` : ''
  if (stopRequested) return `已停止批量重试：本次恢复 ${result.recovered} 条${failed}`
  if (result.total === 0) return '没有待重试的异常记录'
  const records = result.recoveredRecords !== 0 ? `，找回 ${result.recoveredRecords} 条接口记录` : ''
  return `批量重试完成：共 ${result.total} 条，成功恢复 ${result.recovered} 条${failed}${records}`
}

export function skipTimeLine(skip: ArchiveSkipItem): string {
  let line = `跳过于 ${timeText(skip.skippedAt)}`
  if (skip.retryCount !== 0) line += ` · 已重试 ${skip.retryCount} 次 · 最近 ${timeText(skip.lastRetryAt)}`
  if (isResolved(skip)) line += ` · 恢复 ${skip.recoveredRecords} 条`
  return line
}

export function isResolved(skip: Pick<ArchiveSkipItem, 'resolvedAt'>): boolean {
  return skip.resolvedAt !== null && skip.resolvedAt !== undefined
}
