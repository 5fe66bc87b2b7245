// A run's items as the page reads them. A large run that has ended is read in stretches, all asked for at once:
// the core answers them one after another while the page takes in each, where one reply of several megabytes
// would hold the page for as long again before its next frame. A run that may still be writing items is read
// whole, so that no item written between two stretches can fall between them.
import { isRunEnded } from '../../helpers/status';
import { invoke, type BatchItemSummary, type BatchRunSummary } from '../../ipc';
import { addRows, emptyItemMap, itemsFromRows, type ItemMap } from './items';

export const ITEM_STRETCH = 2000;

export interface ItemRead {
  batchRunId: string;
  offset?: number;
  limit?: number;
}

export type ReadItems = (args: ItemRead) => Promise<BatchItemSummary[]>;

const readThroughCore: ReadItems = (args) => invoke('get_batch_items', args);

export async function readRunItems(
  runId: string,
  run: BatchRunSummary | undefined,
  inProgress: boolean,
  read: ReadItems = readThroughCore,
): Promise<ItemMap> {
  const total = run?.totalCount ?? 0;
  if (inProgress || !run || !isRunEnded(run.status) || total <= ITEM_STRETCH) {
    return itemsFromRows(await read({ batchRunId: runId }), run);
  }
  const count = Math.ceil(total / ITEM_STRETCH);
  // Each stretch is taken into the map once it and every one before it are in. The core answers them in turn, so
  // the page takes in one while the next is on its way, and only the last is left when it comes.
  const items = emptyItemMap();
  const waiting: (BatchItemSummary[] | undefined)[] = new Array(count);
  let next = 0;
  const arrived = (k: number, rows: BatchItemSummary[]) => {
    waiting[k] = rows;
    for (; next < count && waiting[next]; next += 1) {
      addRows(items, waiting[next]!, total);
      waiting[next] = undefined;
    }
  };
  await Promise.all(
    Array.from({ length: count }, (_, k) =>
      // The last stretch takes all the rest: a count the run's summary got wrong loses no item.
      read(
        k === count - 1
          ? { batchRunId: runId, offset: k * ITEM_STRETCH }
          : { batchRunId: runId, offset: k * ITEM_STRETCH, limit: ITEM_STRETCH },
      ).then((rows) => arrived(k, rows)),
    ),
  );
  return items;
}
