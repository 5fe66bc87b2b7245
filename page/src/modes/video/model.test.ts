import { describe, expect, it } from 'vitest';
import type { VideoTask } from '../../ipc';
import { buildImportedBatch, importWarningLine } from './import';
import {
  aliasRenames,
  assignReferenceAliases,
  completionEntries,
  completionQuery,
  insertAlias,
  moveHighlight,
  rewritePromptAliases,
} from './aliases';
import {
  isFatalVideoError,
  parseVideoSettings,
  parseVideoWorkspace,
  serverVideoStatus,
  videoCardTitle,
  type VideoReference,
} from './model';
import { VideoWorkspaceStore } from './workspace-store';

const ref = (over: Partial<VideoReference>): VideoReference => ({
  assetId: '',
  kind: 'image',
  url: '',
  name: '',
  alias: '',
  createdAt: 'x',
  ...over,
});

describe('stored settings', () => {
  it.each([
    { stored: '{"concurrency":7}', want: { concurrency: 3, requestInterval: 2, persistMode: false } },
    { stored: '{"concurrency":0}', want: { concurrency: 3, requestInterval: 2, persistMode: false } },
    { stored: '{"concurrency":1.4,"requestInterval":2.6}', want: { concurrency: 1, requestInterval: 3, persistMode: false } },
    { stored: '{"concurrency":-2,"requestInterval":-4,"persistMode":1}', want: { concurrency: 1, requestInterval: 0, persistMode: true } },
    { stored: '{"concurrency":"x","requestInterval":"5"}', want: { concurrency: 3, requestInterval: 2, persistMode: false } },
    { stored: 'not json', want: { concurrency: 3, requestInterval: 2, persistMode: false } },
    { stored: null, want: { concurrency: 3, requestInterval: 2, persistMode: false } },
  ])('$stored reads as $want', ({ stored, want }) => {
    expect(parseVideoSettings(stored)).toEqual(want);
  });
});

describe('stored workspace', () => {
  it.each(['{"a":1}', 'oops', '', '"text"'])('%s reads as no batches', (stored) => {
    expect(parseVideoWorkspace(stored)).toEqual([]);
  });

  it('fills defaults, lowers @Image aliases, gives fresh aliases and resolves cards stored by asset id', () => {
    const [batch] = parseVideoWorkspace(
      JSON.stringify([
        {
          references: [
            { assetId: 'a1', kind: 'image', alias: '@image9' },
            { assetId: 'a2', kind: 'audio' },
            { assetId: 'a3', kind: 'other' },
          ],
          cards: [{ prompt: '看 @Image2 和 @Image12', referenceAssetIds: ['a3', 'a2'] }, 'junk'],
        },
      ]),
    );
    expect(batch.name).toBe('视频批次');
    expect(batch.id).toMatch(/^video-batch-\d+-/);
    expect(batch.references.map((r) => [r.kind, r.alias])).toEqual([
      ['image', '@image1'],
      ['audio', '@audio1'],
      ['image', '@image2'],
    ]);
    expect(batch.cards).toHaveLength(1);
    const [card] = batch.cards;
    expect(card).toMatchObject({
      prompt: '看 @image2 和 @image12',
      model: 'sd2-720p-fast',
      ratio: '16:9',
      duration: 4,
      enableSound: false,
      videoMode: 'auto',
      status: 'draft',
      savedVersions: [],
    });
    expect(card.id).toMatch(/^video-card-/);
    expect(card.references.map((r) => [r.assetId, r.alias])).toEqual([
      ['a2', '@audio1'],
      ['a3', '@image1'],
    ]);
  });

  it('a write that the storage refuses keeps the stored text and reports the failure', () => {
    const stored = new Map<string, string>([['marlix.videoWorkspace.v1', '[]']]);
    const store = new VideoWorkspaceStore({
      getItem: (k) => stored.get(k) ?? null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    });
    store.update(() => [{ id: 'b', name: 'n', cards: [], references: [], createdAt: 'x', updatedAt: 'x' }]);
    expect(stored.get('marlix.videoWorkspace.v1')).toBe('[]');
    expect(store.writeError).toBe('QuotaExceededError');
    expect(store.getSnapshot()).toHaveLength(1);
  });
});

describe('aliases in prompts', () => {
  it('removing the first image renames the second and tidies the blanks, leaving @image12 alone', () => {
    const before = assignReferenceAliases([ref({ assetId: 'a' }), ref({ assetId: 'b' })]);
    const after = assignReferenceAliases(before.slice(1));
    const renames = aliasRenames(before, after);
    expect(renames).toEqual([
      { from: '@image1', to: '' },
      { from: '@image2', to: '@image1' },
    ]);
    expect(rewritePromptAliases('看 @image1 和 @image2', renames)).toBe('看 和 @image1');
    expect(rewritePromptAliases('@image12 与 @image1 ，好', renames)).toBe('@image12 与，好');
  });

  it.each([
    { text: 'hello @im', caret: 9, want: { start: 6, query: '@im' } },
    { text: '@', caret: 1, want: { start: 0, query: '@' } },
    { text: 'mail@im', caret: 7, want: null },
    { text: '@im age', caret: 7, want: null },
    { text: 'no at', caret: 5, want: null },
  ])('completion query of "$text"', ({ text, caret, want }) => {
    expect(completionQuery(text, caret)).toEqual(want);
  });

  it('completion lists at most 8 by alias or name, moves in a ring and inserts with blanks', () => {
    const refs = assignReferenceAliases(Array.from({ length: 10 }, (_, i) => ref({ assetId: `a${i}`, name: `Cat${i}.png` })));
    expect(completionEntries(refs, '@IMAGE1').map((r) => r.alias)).toEqual(['@image1', '@image10']);
    expect(completionEntries(refs, 'cat')).toHaveLength(8);
    expect([moveHighlight(7, 8, 'ArrowDown'), moveHighlight(0, 8, 'ArrowUp')]).toEqual([0, 7]);
    expect(insertAlias('看@im', 1, 4, '@image1')).toEqual({ text: '看 @image1 ', caret: 10 });
    expect(insertAlias('a @i b', 2, 4, '@image1')).toEqual({ text: 'a @image1 b', caret: 10 });
  });
});

describe('server states, fatal failures and titles', () => {
  it.each([
    ['completed', 'completed'],
    ['failed', 'failed'],
    ['refunded', 'failed'],
    ['queued', 'queued'],
    ['processing', 'running'],
    [undefined, 'running'],
  ])('server status %s is %s', (status, want) => {
    expect(serverVideoStatus(status)).toBe(want);
  });

  it.each([
    ['账户积分不足', true],
    ['Unauthorized access', true],
    ['INVALID prompt', true],
    ['Content Policy violation', true],
    ['网络超时', false],
    ['HTTP 502', false],
  ])('%s fatal: %s', (text, fatal) => {
    expect(isFatalVideoError(text)).toBe(fatal);
  });

  it.each([
    [{ name: ' 片头 ', outputTarget: '/o/x.mp4', prompt: 'p' }, '片头'],
    [{ name: '', outputTarget: '/o/clip.final.mp4', prompt: 'p' }, 'clip.final'],
    [{ name: '', outputTarget: '/o/', prompt: 'p' }, '未命名视频'],
    [{ name: '', outputTarget: null, prompt: '一二三四五六七八九十一二三四五六七八九' }, '一二三四五六七八九十一二三四五六七八…'],
    [{ name: '', outputTarget: null, prompt: ' ' }, '未命名视频'],
  ])('title of %o', (card, want) => {
    expect(videoCardTitle(card)).toBe(want);
  });
});

describe('task-file import', () => {
  const task = (over: Partial<VideoTask>): VideoTask => ({
    task: 'shot',
    model: 'sd2-1080p',
    ratio: '16:9',
    duration: 10,
    parameters: { mode: 'i2v', shots: null, quality: '', audio: 'ambient' },
    inputs: [],
    prompt: '看 @Image1',
    output: '',
    warnings: [],
    legacyFormat: false,
    ...over,
  });

  it('blocked, completed and draft cards, each path checked once, settings read from the task', async () => {
    const checked: string[] = [];
    const { batch, blocked, completed } = await buildImportedBatch(
      '/t/镜头.JSONL',
      [
        task({ inputs: [{ slot: '@image1', type: '', path: ' /in/a.png ', role: null }] }),
        task({ inputs: [{ slot: '@image1', type: '', path: '/in/missing.png', role: null }] }),
        task({ inputs: [{ slot: '@audio1', type: '', path: '/in/x.wav', role: null }], model: 'other', ratio: '4:3', duration: null }),
        task({ inputs: [{ slot: '@audio1', type: 'AUDIO', path: '/in/x.wav', role: null }], output: ' /o/done.mp4 ' }),
        task({ inputs: [{ slot: '@image1', type: '', path: '/in/a.png', role: null }], parameters: { mode: 'FLF', shots: null, quality: '', audio: 'mute' } }),
      ],
      {
        imageExists: (p) => {
          checked.push(p);
          return p === '/in/missing.png' ? Promise.resolve(false) : Promise.resolve(true);
        },
        listVersions: (o) => Promise.resolve(o === '/o/done.mp4' ? ['/o/done_v01.mp4'] : []),
      },
    );
    expect(batch.name).toBe('镜头');
    expect(checked).toEqual(['/in/a.png', '/in/missing.png']);
    expect([blocked, completed]).toEqual([2, 1]);
    expect(batch.cards.map((c) => c.status)).toEqual(['draft', 'blocked', 'blocked', 'completed', 'draft']);
    expect(batch.cards[0]).toMatchObject({ prompt: '看 @image1', model: 'sd2-1080p', videoMode: 'image2video', enableSound: true });
    expect(batch.cards[0].references[0]).toMatchObject({ localPath: '/in/a.png', name: 'a.png', alias: '@image1', assetId: '' });
    expect(batch.cards[1].errorMessage).toBe('参考图缺失，请修正 refs/inputs 路径后重新导入');
    expect(batch.cards[2]).toMatchObject({
      errorMessage: '当前视频生成适配暂不支持这些参考素材：@audio1(audio)',
      model: 'sd2-720p-fast',
      ratio: '9:16',
      duration: 15,
    });
    expect(batch.cards[3]).toMatchObject({ outputTarget: '/o/done.mp4', savedVersions: ['/o/done_v01.mp4'], errorMessage: null });
    expect(batch.cards[4]).toMatchObject({ videoMode: 'frames2video', enableSound: false });
    expect(batch.references.map((r) => r.localPath)).toEqual(['/in/a.png']);
  });

  it('names the warnings, the first three and how many there are', () => {
    expect(importWarningLine([task({ warnings: ['a', 'b'] }), task({ warnings: ['c', 'd'] })])).toBe(
      'JSONL 导入提示：a；b；c；等 4 条',
    );
    expect(importWarningLine([task({})])).toBeNull();
  });
});
