import { describe, expect, it } from 'vitest';
import { baseName, formatClock, formatCredits, formatDateTime, makeId, shortId } from './format';
import { appendKeepLast, keepLast, putFirst, removeByIds, updateById, withoutValue } from './lists';
import {
  isInsufficientCredits,
  isItemInProgress,
  isItemSucceeded,
  isLoginProblem,
  itemStatusLabel,
  reviewStatusLabel,
  runStatusLabel,
} from './status';

describe('status texts', () => {
  it.each([
    ['billing', '处理中'],
    ['running', '运行中'],
    ['cancelled', '已停止'],
    ['', '就绪'],
    [undefined, '就绪'],
    ['paused', 'paused'],
  ])('run status %j reads %j', (status, text) => {
    expect(runStatusLabel(status)).toBe(text);
  });

  it('item status: retries counted, progress text otherwise', () => {
    expect(itemStatusLabel({ status: 'retrying', retryCount: 2 })).toBe('重试中 · 第 2 次');
    expect(itemStatusLabel({ status: 'retrying', retryCount: 0 })).toBe('重试中');
    expect(itemStatusLabel({ status: 'uploading', progressText: '上传中 1/3' })).toBe('上传中 1/3');
    expect(itemStatusLabel({ status: 'uploading' })).toBe('正在处理');
    expect(itemStatusLabel({ status: 'confirmed' })).toBe('已确认');
  });

  it('sets and review labels', () => {
    expect([isItemInProgress('saving'), isItemInProgress('completed'), isItemInProgress(null)]).toEqual([
      true,
      false,
      false,
    ]);
    expect([isItemSucceeded('reworked'), isItemSucceeded('failed')]).toEqual([true, false]);
    expect(['approved', 'rejected', 'unreviewed', ''].map(reviewStatusLabel)).toEqual([
      '满意',
      '不满意',
      '未审片',
      '未审片',
    ]);
  });

  it('classifies failure texts as written', () => {
    expect(isInsufficientCredits('生成失败：积分不足')).toBe(true);
    expect(isInsufficientCredits('Insufficient balance')).toBe(true);
    expect(isInsufficientCredits('insufficient balance')).toBe(false);
    expect(isLoginProblem('登录已过期，请重新登录')).toBe(true);
  });
});

describe('formatting', () => {
  it('credits: grouped, at most two decimals, "--" for anything but a finite number', () => {
    expect(formatCredits(1234.5)).toBe('1,234.5');
    expect(formatCredits(2.005)).toMatch(/^2(\.\d{1,2})?$/);
    expect(formatCredits(1000)).toBe('1,000');
    expect(formatCredits(0.126)).toBe('0.13');
    expect(formatCredits(NaN)).toBe('--');
    expect(formatCredits(Infinity)).toBe('--');
    expect(formatCredits(null)).toBe('--');
  });

  it('times: a database stamp is UTC shown as local time, a stamp with a zone keeps it, a text that is no date unchanged', () => {
    const local = (d: Date) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    const utc = new Date(Date.UTC(2024, 4, 1, 8, 3, 0));
    for (const stamp of ['2024-05-01 08:03:00', '2024-05-01T08:03:00', '2024-05-01T08:03:00Z', '2024-05-01T16:03:00+08:00']) {
      expect(formatDateTime(stamp), stamp).toContain(local(utc));
    }
    expect(formatDateTime('soon')).toBe('soon');
    expect(formatDateTime('')).toBe('--');
    expect(formatClock(new Date(2024, 4, 1, 21, 5, 9))).toBe('21:05:09');
    expect(formatClock('not a time')).toBe('--');
  });

  it('names and ids', () => {
    expect(baseName('C:\\a\\b\\c.png')).toBe('c.png');
    expect(baseName('/x/y/')).toBe('y');
    expect(baseName('')).toBe('--');
    expect(baseName('', '未命名')).toBe('未命名');
    expect(shortId('vorel-1714550000000-abc123')).toBe('0-abc123');
    expect(shortId('abc')).toBe('abc');
    expect(shortId('')).toBe('--');
    expect(makeId('vorel-task')).toMatch(/^vorel-task-\d{13}-[0-9a-z]{0,6}$/);
  });
});

describe('list updates leave the given list unchanged', () => {
  const list = Object.freeze([
    { id: 'a', n: 1 },
    { id: 'b', n: 2 },
    { id: 'c', n: 3 },
  ]);

  it('by id', () => {
    expect(updateById(list, ['a', 'c'], (e) => ({ ...e, n: 0 })).map((e) => e.n)).toEqual([0, 2, 0]);
    expect(removeByIds(list, ['b']).map((e) => e.id)).toEqual(['a', 'c']);
    expect(putFirst(list, { id: 'c', n: 9 }).map((e) => `${e.id}${e.n}`)).toEqual(['c9', 'a1', 'b2']);
  });

  it('by position and value', () => {
    expect(appendKeepLast([1, 2, 3], 4, 3)).toEqual([2, 3, 4]);
    expect(keepLast([1, 2], 5)).toEqual([1, 2]);
    expect(withoutValue(['x', 'y', 'x'], 'x')).toEqual(['y']);
  });
});
