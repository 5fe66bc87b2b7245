import { describe, expect, it } from 'vitest';
import type { BatchItemEvent } from '../../ipc';
import { EMPTY_ITEMS, countItems, filteredItems, mergeItemEvents, updateFromEvent, type ItemUpdate } from './items';
import { applyStoredValues, CONFIG_KEYS, type StoredValues } from './tasks';
import { BUSY_TEXT, checkTechnicalWords, pageErrorWording } from './wording';

const event = (over: Partial<BatchItemEvent>): BatchItemEvent => ({
  type: 'item_progress',
  batchRunId: 'run-1',
  itemId: 'a',
  index: 0,
  total: 2,
  fileName: 'a.jpg',
  originalPath: '/in/a.jpg',
  status: 'generating',
  ...over,
});
const up = (over: Partial<BatchItemEvent>) => updateFromEvent(event(over)) as ItemUpdate;

describe('merging item events', () => {
  it('applies a frame of updates in arrival order, keeps paths an update lacks, and appends new ids', () => {
    const first = mergeItemEvents(EMPTY_ITEMS, [
      up({ type: 'item_started', status: 'started' }),
      up({ type: 'item_completed', status: 'completed', outputPath: '/out/a.png', creditsCost: 2 }),
      up({ itemId: 'b', index: 1, fileName: 'b.jpg' }),
    ]).items;
    expect(first.order).toEqual(['a', 'b']);
    expect(first.byId.get('a')).toMatchObject({ status: 'completed', outputPath: '/out/a.png', currentResultPath: '/out/a.png' });
    const second = mergeItemEvents(first, [up({ type: 'item_progress', status: 'retrying', retryCount: 0 })]).items;
    expect(second.byId.get('a')).toMatchObject({ outputPath: '/out/a.png', creditsCost: 2 });
    // Untouched cards keep their identity, so memoised cards do not re-render.
    expect(second.byId.get('b')).toBe(first.byId.get('b'));
  });

  it('a completion after retrying resets the review mark and reloads the same file', () => {
    const done = mergeItemEvents(EMPTY_ITEMS, [up({ type: 'item_completed', status: 'completed', outputPath: '/out/a.png' })]).items;
    const reviewed = { ...done, byId: new Map([['a', { ...done.byId.get('a')!, reviewStatus: 'approved' }]]) };
    const retrying = mergeItemEvents(reviewed, [up({ status: 'retrying', retryCount: 1 })], 10).items;
    const { items, invalidated } = mergeItemEvents(
      retrying,
      [up({ type: 'item_completed', status: 'completed', outputPath: '/out/a.png', retryCount: 1 })],
      5000,
    );
    expect(items.byId.get('a')).toMatchObject({ reviewStatus: 'unreviewed', previewRevision: 5000 });
    expect(invalidated).toEqual(['/out/a.png']);
  });

  it('counts and filters over the loaded cards', () => {
    const items = mergeItemEvents(EMPTY_ITEMS, [
      up({ itemId: 'a', status: 'generating' }),
      up({ itemId: 'b', type: 'item_completed', status: 'completed', outputPath: '/o/b', reviewStatus: 'approved' }),
      up({ itemId: 'c', type: 'item_failed', status: 'failed' }),
      up({ itemId: 'd', type: 'item_cancelled', status: 'cancelled' }),
    ]).items;
    expect(countItems(items)).toEqual({ all: 4, active: 1, completed: 1, failed: 2, approved: 1, rejected: 0 });
    expect(filteredItems(items, 'failed').map((i) => i.id)).toEqual(['c', 'd']);
  });
});

describe('wording', () => {
  it.each([
    ['正在生成 classes.jpg', BUSY_TEXT],
    ['HTTP 500', BUSY_TEXT],
    ['第 3 张完成', '第 3 张完成'],
  ])('technical-word rule: %s', (text, shown) => expect(checkTechnicalWords(text)).toBe(shown));

  it.each([
    ['积分不足', '处理失败：积分不足或登录状态异常'],
    ['输入文件夹不存在', '处理失败：请检查输入文件夹'],
    ['无法保存', '处理失败：请检查输出文件夹权限'],
    ['failed at https://x.example/a?b  with   Bearer abc', '处理失败：failed at [链接已隐藏] with Bearer [已隐藏]'],
    ['   ', '处理失败：请导出诊断包联系支持'],
  ])('page wording of %j', (error, text) => expect(pageErrorWording(error)).toBe(text));

  it('an address is hidden twice: worded, then the whole line replaced', () => {
    expect(checkTechnicalWords(pageErrorWording('boom https://a.example/x'))).toBe('处理失败：boom [链接已隐藏]');
    expect(checkTechnicalWords(pageErrorWording('HTTP 502 https://a.example/x'))).toBe(BUSY_TEXT);
  });
});

describe('stored settings', () => {
  const values = (over: Partial<StoredValues>): StoredValues =>
    ({ ...Object.fromEntries(CONFIG_KEYS.map((k) => [k, ''])), ...over }) as StoredValues;

  it('garbage in presets and tasks keeps the defaults; "[]" counts as stored', () => {
    const loaded = applyStoredValues(values({ presets: '{oops', vorelTasks: 'nope', concurrency: 'x' }), 'xais');
    expect(loaded.form.presets).toEqual({});
    expect(loaded.tasks).toEqual([]);
    expect(loaded.form.concurrency).toBe(1);
    expect(applyStoredValues(values({ vorelTasks: '[]' }), 'xais').tasksStored).toBe(true);
    expect(applyStoredValues(values({}), 'xais').tasksStored).toBe(false);
  });

  it('a task stored as running comes back as a draft', () => {
    const task = { id: 't1', name: 'x', sourceType: 'folder', status: 'running', concurrency: 3 };
    const loaded = applyStoredValues(values({ vorelTasks: JSON.stringify([task]) }), 'xais');
    expect(loaded.tasks[0]).toMatchObject({ id: 't1', status: 'draft', concurrency: 3, backend: 'xais' });
  });
});
