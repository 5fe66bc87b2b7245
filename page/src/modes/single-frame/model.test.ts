// The task operations of the single-frame mode: reading stored records, the input sent back, the rules that keep
// parameters on the shell's backend, titles and labels, image and reference changes, the grid and the reducer.
import { describe, expect, it } from 'vitest';
import { APPAREL_PROMPT } from '../../tables/apparel-prompt';
import { cardAsCandidate, elapsedText, gridEntries } from './grid';
import { addReferences, mainImagePatch, makeMainImage, removeMainImage, candidateAsImage } from './images';
import {
  applyOfficialSpecial,
  buildTaskInput,
  chooseSpecial,
  followPrimaryBackend,
  newTaskInput,
  normalizeTask,
  shownChoice,
} from './model';
import { formatSize, sendModeLabel, statusLabel, taskSubtitle, taskTitle } from './labels';
import { paramsFromCandidate } from './candidates';
import { createStore, type RunCard } from './state';
import { makeCandidate, makeTask } from './test-fixtures';

describe('normalizeTask', () => {
  it('hides built-in prompts, re-derives parameters and keeps candidates newest first', () => {
    const stored = makeTask({
      backend: '521AI',
      model: 'Banana2-2k-3-4',
      aspectRatio: '3:4',
      imageSize: '2K',
      prompt: APPAREL_PROMPT,
      marlixPreviewQuality: 'weird',
      marlixPreviewModeration: null,
      candidates: [
        makeCandidate('b', '2026-12-15 10:00:02', { prompt: APPAREL_PROMPT, params: { prompt: APPAREL_PROMPT } as never }),
        makeCandidate('a', '2026-12-15 10:00:01'),
      ],
    });
    const t = normalizeTask(stored);
    expect(t).toMatchObject({ backend: '521.VE', imageSize: '2k', prompt: '', marlixPreviewQuality: 'high', marlixPreviewModeration: 'low' });
    expect(t.model).toBe(`Banana2-2k-${t.aspectRatio.replace(':', '-')}`);
    expect(t.candidates.map((c) => [c.id, c.prompt, c.params?.prompt ?? null, c.params?.references ?? null])).toEqual([
      ['b', '', '', []],
      ['a', '把背景换成海边', null, null],
    ]);
  });

  it('takes what the Pro special fixes, whatever the record says', () => {
    const t = normalizeTask(makeTask({ officialSpecialId: 'marlix_apparel_refine_pro', backend: 'xais', aspectRatio: '16:9' }));
    expect(t).toMatchObject({
      backend: '521.VE',
      aspectRatio: '1:1',
      imageSize: '4k',
      model: 'Banana2-4k-1-1',
      officialSpecialName: '澜影特调-服装精修Pro',
    });
  });
});

describe('applyOfficialSpecial', () => {
  it.each([
    { name: 'no special: backend only', id: null, want: { backend: 'xais', imageSize: '2K', model: 'custom-model' } },
    {
      name: 'plain special: ratio, size and model kept',
      id: 'marlix_apparel_refine',
      want: { aspectRatio: '1:1', imageSize: '2K', model: 'custom-model', officialSpecialName: '澜影特调-服装精修' },
    },
    {
      name: 'pipeline special: everything fixed',
      id: 'marlix_apparel_refine_pro',
      want: { backend: '521.VE', aspectRatio: '1:1', imageSize: '4k', model: 'Banana2-4k-1-1' },
    },
  ])('$name', ({ id, want }) => {
    const t = applyOfficialSpecial(makeTask({ officialSpecialId: id, backend: 'xais_async', aspectRatio: '3:4', imageSize: '2K', model: 'custom-model' }));
    expect(t).toMatchObject(want);
  });
});

describe('buildTaskInput', () => {
  it('sends the keys in order, blanks as null, never the upload sizes, extra keys last', () => {
    const input = buildTaskInput(
      makeTask({ inputImageUrl: '', maskPath: '  ', inputImageUploadWidth: 800, uploadCacheVersion: 3, stagingDir: '/s' }),
      { status: 'generating', traceId: 't-1' },
    );
    expect(Object.keys(input)).toEqual([
      'id', 'sourceType', 'sourceImagePath', 'currentImagePath', 'inputImageUrl', 'maskImageUrl', 'references', 'maskPath',
      'prompt', 'officialSpecialId', 'officialSpecialName', 'backend', 'model', 'aspectRatio', 'imageSize',
      'marlixPreviewQuality', 'marlixPreviewModeration', 'status', 'errorMessage', 'sourceBatchRunId', 'sourceBatchItemId',
      'outputTargetPath', 'stagingDir', 'traceId',
    ]);
    expect(input).toMatchObject({ inputImageUrl: null, maskPath: null, status: 'generating', stagingDir: '/s' });
  });

  it('a new task has no id and the default parameters', () => {
    expect(newTaskInput('521.VE')).toMatchObject({ backend: '521.VE', imageSize: '4k', aspectRatio: '1:1', model: 'Banana-pro-4k-1-1', status: 'draft' });
    expect(newTaskInput(null)).not.toHaveProperty('id');
  });
});

describe('parameters follow the primary backend', () => {
  it('a task stored on the other backend moves to the primary one, a missing ratio becoming 1:1', () => {
    const t = normalizeTask(makeTask({ backend: '521.VE', model: 'Banana-pro-4k-21-9', aspectRatio: '21:9', imageSize: '4k' }));
    const change = followPrimaryBackend(t, 'xais');
    expect(change).toMatchObject({ backend: 'xais', imageSize: '4K', model: 'Nano_Banana_Pro_4K_0' });
    expect(followPrimaryBackend({ ...t, ...change }, 'xais')).toBeNull();
  });

  it('the Pro special keeps its own backend and locks variant, ratio and size', () => {
    const t = { ...makeTask(), ...chooseSpecial(makeTask(), 'marlix_apparel_refine_pro', 'xais') };
    expect(t).toMatchObject({ backend: '521.VE', aspectRatio: '1:1', imageSize: '4k', model: 'Banana2-4k-1-1' });
    expect(followPrimaryBackend(t, 'xais')).toBeNull();
    expect(shownChoice(t, 'xais')).toMatchObject({ backend: '521.VE', variant: 'v2', size: '4k', pipeline: true });
  });

  it('"不使用" leaves the special and shows the own prompt', () => {
    const t = makeTask({ officialSpecialId: 'marlix_apparel_refine', prompt: APPAREL_PROMPT });
    expect(chooseSpecial(t, '', 'xais')).toEqual({ officialSpecialId: null, officialSpecialName: null, prompt: '' });
  });
});

describe('titles and labels', () => {
  it.each([
    [{}, '文生图任务'],
    [{ sourceImagePath: 'C:\\work\\shots\\a.png' }, 'a.png'],
    [{ inputImageUrl: 'https://cdn.test/x/b.jpg' }, 'b.jpg'],
    [{ currentImagePath: '/data/c.png' }, 'c.png'],
  ])('taskTitle %o', (changes, title) => expect(taskTitle(makeTask(changes))).toBe(title));

  it.each([
    [{ officialSpecialId: 'marlix_apparel_refine', prompt: 'x' }, '澜影特调-服装精修'],
    [{ officialSpecialName: '旧特调' }, '旧特调'],
    [{ prompt: '  海边  ' }, '海边'],
    [{ prompt: '' }, '未填写 Prompt'],
  ])('taskSubtitle %o', (changes, text) => expect(taskSubtitle(makeTask(changes))).toBe(text));

  const batch = { sourceType: 'batch_result_rework', outputTargetPath: '/out/a.png' };
  it.each([
    [{ ...batch, stagingDir: 'D:\\out\\.staging\\original_with_result\\' }, '原图+预览'],
    [{ ...batch, stagingDir: '/out/.staging/original' }, '原图'],
    [{ ...batch, stagingDir: '/out/.staging/result/' }, '结果图'],
    [{ ...batch, sourceImagePath: '/out/a.png' }, '结果图'],
    [{ ...batch, sourceImagePath: '/in/a.png', references: ['/out/a.png'] }, '原图+预览'],
    [{ ...batch, sourceImagePath: '/in/a.png' }, '原图'],
    [{ stagingDir: '/x/result' }, ''],
  ])('send mode %o', (changes, label) => expect(sendModeLabel(makeTask(changes))).toBe(label));

  it('status labels and the size format', () => {
    expect(['draft', 'queued', 'generating', 'completed', 'failed', 'confirmed', 'discarded', 'odd'].map(statusLabel)).toEqual([
      '草稿', '等待中', '生成中', '已完成', '失败', '已确认', '已丢弃', 'odd',
    ]);
    expect([0, -1, NaN, 'x', 1023, 1536, 3.5 * 1024 * 1024, 5 * 1024 ** 4].map(formatSize)).toEqual([
      '0 B', '0 B', '0 B', '0 B', '1023 B', '1.5 KB', '3.5 MB', '5120.0 GB',
    ]);
  });
});

describe('main image and references', () => {
  it('mainImagePatch: an HTTPS address in any case is remote, and the mask and uploads go', () => {
    expect(mainImagePatch('HTTPS://cdn.test/a.png')).toMatchObject({ inputImageUrl: 'HTTPS://cdn.test/a.png', sourceImagePath: null });
    expect(mainImagePatch('/p/a.png')).toMatchObject({
      sourceImagePath: '/p/a.png',
      inputImageUrl: null,
      maskPath: null,
      uploadCacheVersion: null,
      currentImagePath: null,
      status: 'draft',
    });
  });

  const A = '/p/A.png';
  const B = '/p/B.png';
  const C = '/p/C.png';
  it.each([
    {
      name: 'three picked without main image: first is main',
      run: () => addReferences(makeTask(), [A, B, C]),
      want: { sourceImagePath: A, references: [B, C] },
      status: '参考图已添加',
      log: '设置主编辑图并添加辅助参考图 2 张',
    },
    {
      name: 'one picked without main image',
      run: () => addReferences(makeTask(), [A]),
      want: { sourceImagePath: A, references: [] },
      status: '参考图已设为主编辑图，可标记局部修改区域',
    },
    {
      name: 'picking a present reference adds it once',
      run: () => addReferences(makeTask({ sourceImagePath: A, references: [B] }), [B, C, C]),
      want: { references: [B, C] },
      log: '添加辅助参考图 3 张',
    },
    {
      name: '设主图 on B of main A, refs B C',
      run: () => makeMainImage(makeTask({ sourceImagePath: A, references: [B, C], maskPath: '/m.png' }), B),
      want: { sourceImagePath: B, references: [A, C], maskPath: null },
    },
    {
      name: 'removing main with refs B C',
      run: () => removeMainImage(makeTask({ sourceImagePath: A, references: [B, C], maskPath: '/m.png' })),
      want: { sourceImagePath: B, references: [C], maskPath: null },
    },
    {
      name: 'removing main without refs: text to image',
      run: () => removeMainImage(makeTask({ sourceImagePath: A, currentImagePath: '/cur.png' })),
      want: { sourceType: 'blank', sourceImagePath: null, inputImageUrl: null },
      status: '主编辑图已移除，当前任务会按文生图处理',
    },
    {
      name: 'a candidate on a task without main image becomes main',
      run: () => candidateAsImage(makeTask({ references: [B] }), B),
      want: { sourceImagePath: B, references: [] },
    },
    {
      name: 'a candidate already a reference',
      run: () => candidateAsImage(makeTask({ sourceImagePath: A, references: [B] }), B),
      want: {},
      status: '候选图已在参考图列表中',
    },
    {
      name: 'a candidate added as reference',
      run: () => candidateAsImage(makeTask({ sourceImagePath: A, references: [B] }), C),
      want: { references: [B, C], status: 'draft' },
    },
  ])('$name', ({ run, want, status, log }) => {
    const change = run()!;
    expect(change.changes).toMatchObject(want);
    if (status) expect(change.status).toBe(status);
    if (log) expect(change.log?.text).toBe(log);
  });
});

describe('candidates in the grid', () => {
  const card = (slotIndex: number, createdAt: number, extra: Partial<RunCard> = {}): RunCard => ({
    id: `card-${createdAt}-${slotIndex}`,
    expectedCandidateId: `cand-${createdAt}-${slotIndex}`,
    taskId: 'single-task-1',
    slotIndex,
    status: 'generating',
    message: '上传主图',
    params: { prompt: '夜景', backend: 'xais', model: 'Nano_Banana_2_4K_0' } as never,
    createdAt: createdAt + slotIndex,
    updatedAt: createdAt,
    ...extra,
  });

  it('orders cards by slot then click, then stored candidates, numbered from the total down', () => {
    const held = makeCandidate('held', '2026-12-15 10:00:03');
    const task = makeTask({ candidates: [held, makeCandidate('old', '2026-12-15 10:00:01')] });
    const entries = gridEntries(task, [
      card(1, 2000),
      card(0, 2000),
      card(1, 1000, { status: 'completed', candidate: held }),
      card(0, 1000),
    ]);
    expect(entries.map((e) => [e.kind, e.number, e.kind === 'card' ? e.card.id : e.candidate.id])).toEqual([
      ['card', 5, 'card-1000-0'],
      ['card', 4, 'card-2000-0'],
      ['candidate', 3, 'held'],
      ['card', 2, 'card-2000-1'],
      ['candidate', 1, 'old'],
    ]);
  });

  it('a card in progress gives its parameters back like a candidate', () => {
    const c = cardAsCandidate(card(0, 1000), makeTask());
    expect(c).toMatchObject({ id: 'cand-1000-0', path: '', prompt: '夜景', model: 'Nano_Banana_2_4K_0', status: 'generated' });
    const changes = paramsFromCandidate(makeTask(), c);
    expect(changes).toMatchObject({ prompt: '夜景', backend: 'xais', model: 'Nano_Banana_2_4K_0', errorMessage: null });
  });

  it('elapsed time stops at the end of a card', () => {
    expect(elapsedText(card(0, 0), 59_999)).toBe('59秒');
    expect(elapsedText(card(0, 0), 125_000)).toBe('2分05秒');
    expect(elapsedText(card(0, 10_000, { status: 'failed', updatedAt: 12_000 }), 999_999)).toBe('2秒');
    expect(elapsedText(card(0, 10_000), 0)).toBe('0秒');
  });
});

describe('the task list', () => {
  it('loading picks the focus, else the previous selection, else the first; deleting picks the same position', () => {
    const store = createStore();
    const tasks = ['a', 'b', 'c'].map((id) => makeTask({ id }));
    store.dispatch({ type: 'loaded', tasks, focusId: 'nope' });
    expect(store.getState().selectedId).toBe('a');
    store.dispatch({ type: 'select', id: 'c' });
    store.dispatch({ type: 'loaded', tasks, focusId: 'gone' });
    expect(store.getState().selectedId).toBe('c');
    store.dispatch({ type: 'removed', id: 'c' });
    expect(store.getState().selectedId).toBe('b');
    store.dispatch({ type: 'loaded', tasks: [] });
    expect(store.getState().selectedId).toBeNull();
  });

  it('keeps the newest 240 log entries, with the clock in front', () => {
    const store = createStore();
    for (let i = 0; i < 250; i += 1)
      store.dispatch({ type: 'log', entry: { taskId: 't', message: `m${i}`, type: 'info', createdAt: 0 } });
    const log = store.getState().log;
    expect(log).toHaveLength(240);
    expect(log[0].text).toMatch(/^\[.+\] m10$/);
  });
});
