import { describe, expect, it } from 'vitest';
import type { AssetTask } from '../../ipc';
import {
  assetStatusText,
  assetViews,
  backendForModel,
  bulkEditedCards,
  cardFromTask,
  cardModelId,
  editedCard,
  mergeCardLists,
  refreshedCard,
  withCards,
  type AssetItem,
} from './assets';
import { defaultForm, newTaskFromForm } from './tasks';

const line = (over: Partial<AssetTask> = {}): AssetTask => ({
  asset: 'hero',
  type: 'character',
  model: 'gpt-image-2',
  quality: '2k',
  aspect_ratio: '1:1',
  references: [],
  prompt: 'a hero',
  source: '',
  output: '/out/hero.png',
  unsupportedReferences: [],
  warnings: [],
  legacyFormat: false,
  ...over,
});

const card = (over: Partial<AssetItem> = {}): AssetItem => ({
  ...cardFromTask(line(), { outputExists: false, missingReference: false }, []),
  ...over,
});

describe('asset cards from a task file', () => {
  it.each([
    ['an existing output', { outputExists: true, missingReference: false }, {}, 'completed', '输出已存在'],
    ['a missing reference', { outputExists: false, missingReference: true }, { references: ['/r.png'] }, 'blocked', '参考图缺失'],
    [
      'an unsupported reference',
      { outputExists: false, missingReference: false },
      { unsupportedReferences: [{ kind: 'video', slot: '', src: 'a.mp4', role: null }] },
      'blocked',
      '参考素材暂不支持',
    ],
    ['nothing in the way', { outputExists: false, missingReference: false }, {}, 'ready', '待生成'],
  ])('%s gives %s', (_name, facts, over, status, progress) => {
    const c = cardFromTask(line(over as Partial<AssetTask>), facts, []);
    expect([c.status, c.progressText]).toEqual([status, progress]);
    if (status === 'blocked' && progress === '参考素材暂不支持') {
      expect(c.errorMessage).toBe('当前图片生成适配只支持图片参考，不支持：未命名(video)');
    }
  });

  it('model rules: gpt-image-2 goes to its backend; the size comes from the quality', () => {
    expect(backendForModel('GPT-IMAGE-2', 'xais')).toBe('521.VE');
    expect(backendForModel('banana', '521.VE')).toBe('521.VE');
    expect(cardModelId(card({ quality: ' 4k ' }), '521.VE')).toBe('gpt-image-2-4K');
    expect(cardModelId(card({ quality: 'huge' }), '521.VE')).toBe('gpt-image-2-2K');
  });
});

describe('merging card lists', () => {
  const done = card({ id: 'a', status: 'completed', outputPath: '/out/hero.png' });
  it.each([
    ['a late refresh of a finished card keeps it', card({ id: 'a', status: 'ready' }), new Set<string>(), 'completed'],
    ['a card being started may go back', card({ id: 'a', status: 'generating' }), new Set(['a']), 'generating'],
    ['a changed prompt takes the new card', card({ id: 'a', status: 'ready', prompt: 'other' }), new Set<string>(), 'ready'],
  ])('%s', (_name, next, allowed, status) => {
    expect(mergeCardLists([done], [next], allowed)[0].status).toBe(status);
  });

  it('editing the ratio of a finished card makes it ready without output; the source alone keeps it', () => {
    expect(editedCard(done, { aspectRatio: '16:9' })).toMatchObject({ status: 'ready', outputPath: undefined });
    expect(editedCard(done, { source: 'note' })).toMatchObject({ status: 'completed', outputPath: '/out/hero.png' });
  });

  it('a bulk edit with the values all cards have changes nothing', () => {
    const cards = [done, card({ id: 'b' })];
    expect(bulkEditedCards(cards, { model: 'gpt-image-2', quality: '2k', aspectRatio: '1:1' }).changed).toBe(0);
    const changed = bulkEditedCards(cards, { model: '', quality: '4k', aspectRatio: '1:1' });
    expect(changed.changed).toBe(2);
    expect(changed.cards[0]).toMatchObject({ status: 'ready', model: 'gpt-image-2', quality: '4k' });
  });

  it('a refresh turns a blocked card ready once its reference is there, and finds an existing output', () => {
    const blocked = card({ status: 'blocked', progressText: '参考图缺失', errorMessage: 'x' });
    expect(refreshedCard(blocked, { outputExists: false, missingReference: false })).toMatchObject({ status: 'ready', progressText: '待生成' });
    expect(refreshedCard(card(), { outputExists: true, missingReference: false })).toMatchObject({ status: 'completed', outputPath: '/out/hero.png' });
  });
});

describe('an asset task in the grid', () => {
  it('follows its cards: status, output folder, one grid card each, failures worded by the card', () => {
    const task = newTaskFromForm(defaultForm('xais'), 'xais', { sourceType: 'jsonl_assets' });
    const cards = [
      card({ id: 'a', status: 'completed', outputPath: '/assets/out/a.png', output: '/assets/out/a.png' }),
      card({ id: 'b', status: 'failed', errorMessage: '处理失败：上游繁忙' }),
    ];
    const withThem = withCards(task, cards);
    expect(withThem).toMatchObject({ status: 'failed', outputDir: '/assets/out' });
    const views = assetViews(withThem);
    expect(views.order).toEqual(['a', 'b']);
    expect(views.byId.get('a')).toMatchObject({ currentResultPath: '/assets/out/a.png', index: 0, total: 2, status: 'completed' });
    expect(views.byId.get('b')?.progressText).toBe('处理失败：上游繁忙');
    expect(assetStatusText(card({ status: 'generating', progressText: undefined }))).toBe('正在生成');
    expect(assetStatusText(card({ status: 'blocked', progressText: undefined }))).toBe('等待参考图');
  });
});
