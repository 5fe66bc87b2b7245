import { describe, expect, it } from 'vitest';
import type { BatchItemSummary, BatchRunSummary } from '../../ipc';
import { ITEM_STRETCH, readRunItems, type ItemRead } from './read-items';

function run(status: string, totalCount: number | null): BatchRunSummary {
  return {
    id: 'vorel-1',
    inputDir: '/in',
    outputDir: '/out',
    prompt: null,
    officialSpecialId: null,
    officialSpecialName: null,
    backend: null,
    model: null,
    aspectRatio: null,
    imageSize: null,
    concurrency: null,
    persistentMode: false,
    totalCount,
    succeededCount: null,
    failedCount: null,
    status,
    createdAt: null,
    completedAt: null,
    reworkedCount: 0,
    creditsCost: 0,
  };
}

/** A store of `count` items answering each read when the test says, in any order. */
function scriptedStore(count: number) {
  const rows = Array.from({ length: count }, (_, i) => ({ id: `item-${i}` }) as BatchItemSummary);
  const reads: { args: ItemRead; answer: () => void }[] = [];
  const read = (args: ItemRead) =>
    new Promise<BatchItemSummary[]>((resolve) => {
      const from = args.offset ?? 0;
      const to = args.limit === undefined ? rows.length : from + args.limit;
      reads.push({ args, answer: () => resolve(rows.slice(from, to)) });
    });
  return { rows, reads, read };
}

describe('reading a run’s items', () => {
  it('reads an ended large run in stretches asked for at once, joined in order whatever order they come back in', async () => {
    // One item more than the run's summary counts: the last stretch takes all the rest.
    const store = scriptedStore(2 * ITEM_STRETCH + 501);
    const items = readRunItems('vorel-1', run('completed', 2 * ITEM_STRETCH + 500), false, store.read);
    expect(store.reads.map((r) => r.args)).toEqual([
      { batchRunId: 'vorel-1', offset: 0, limit: ITEM_STRETCH },
      { batchRunId: 'vorel-1', offset: ITEM_STRETCH, limit: ITEM_STRETCH },
      { batchRunId: 'vorel-1', offset: 2 * ITEM_STRETCH },
    ]);
    for (const r of [...store.reads].reverse()) r.answer();
    const read = await items;
    expect(read.order).toEqual(store.rows.map((r) => r.id));
    expect(read.byId.get('item-0')?.total).toBe(2 * ITEM_STRETCH + 500);
  });

  it('keeps an id that comes twice where it first stood, with the later row', async () => {
    const store = scriptedStore(2 * ITEM_STRETCH + 1);
    store.rows[2 * ITEM_STRETCH] = { id: 'item-3', status: 'failed' } as BatchItemSummary;
    const items = readRunItems('vorel-1', run('completed', 2 * ITEM_STRETCH + 1), false, store.read);
    store.reads[1].answer();
    store.reads[2].answer();
    store.reads[0].answer();
    const read = await items;
    expect(read.order).toHaveLength(2 * ITEM_STRETCH);
    expect(read.order[3]).toBe('item-3');
    expect(read.byId.get('item-3')?.status).toBe('failed');
  });

  it.each([
    ['a run still going in this page', run('completed', 3 * ITEM_STRETCH), true],
    ['a run the store holds as running', run('running', 3 * ITEM_STRETCH), false],
    ['a run of one stretch', run('failed', ITEM_STRETCH), false],
    ['a run with no count', run('completed', null), false],
    ['a run not in the recent batches', undefined, false],
  ])('reads %s in one go', async (_, summary, inProgress) => {
    const store = scriptedStore(3 * ITEM_STRETCH);
    const items = readRunItems('vorel-1', summary, inProgress, store.read);
    expect(store.reads.map((r) => r.args)).toEqual([{ batchRunId: 'vorel-1' }]);
    store.reads[0].answer();
    expect((await items).order).toEqual(store.rows.map((r) => r.id));
  });
});
