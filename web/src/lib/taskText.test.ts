import { describe, expect, it } from 'vitest'
import { batchNotice, batchText, countdownText, offsetText, secondsLeft, timeText } from './taskText'

describe('task texts', () => {
  it.each([
    [40, 10, '40–49'],
    [40, 1, '40'],
    [40, 0, '40（待定位）'],
    [40, -3, '40（待定位）'],
  ])('offset %d advance %d reads %s', (cursorOffset, offsetAdvance, text) => {
    expect(offsetText({ cursorOffset, offsetAdvance })).toBe(text)
  })

  it.each([
    [125, '02:05'],
    [545, '09:05'],
    [0, '00:00'],
    [6000, '100:00'],
  ])('countdown of %d s is %s', (seconds, text) => {
    expect(countdownText(seconds)).toBe(text)
  })

  it('counts seconds up and never below zero', () => {
    expect(secondsLeft(1000, 875_001)).toBe(125)
    expect(secondsLeft(1000, 2_000_000)).toBe(0)
    expect(secondsLeft(null, 0)).toBe(0)
  })

  it.each([
    [{ current: 3, total: 2, recovered: 1, failed: 0 }, '正在重试 2/2 · 已恢复 1'],
    [{ current: 1, total: 4, recovered: 0, failed: 2 }, '正在重试 1/4 · 已恢复 0 · 失败 2'],
    [null, ''],
  ])('batch text of %j', (batchRetry, text) => {
    expect(batchText({ batchRetry })).toBe(text)
  })

  it.each([
    [{ total: 3, recovered: 2, failed: 1, recoveredRecords: 0 }, true, '已停止批量重试：本次恢复 2 条，失败 1 条'],
    [{ total: 3, recovered: 2, failed: 0, recoveredRecords: 9 }, true, '已停止批量重试：本次恢复 2 条'],
    [{ total: 0, recovered: 0, failed: 0, recoveredRecords: 0 }, false, '没有待重试的异常记录'],
    [{ total: 3, recovered: 2, failed: 1, recoveredRecords: 40 }, false, '批量重试完成：共 3 条，成功恢复 2 条，失败 1 条，找回 40 条接口记录'],
    [{ total: 2, recovered: 2, failed: 0, recoveredRecords: 0 }, false, '批量重试完成：共 2 条，成功恢复 2 条'],
  ])('batch notice %j (stopped: %s)', (result, stopped, text) => {
    expect(batchNotice(result, stopped)).toBe(text)
  })

  it('writes times in the zh-CN form with a 24-hour clock', () => {
    expect(timeText(0)).toBe('—')
    expect(timeText(null)).toBe('—')
    // TZ=Asia/Shanghai in the test run: 2024-05-03 06:05:00 UTC.
    expect(timeText(Date.UTC(2024, 4, 3, 6, 5, 0) / 1000)).toBe('2024/5/3 14:05:00')
  })
})
