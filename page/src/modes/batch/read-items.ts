// A run's items as the page reads them. A large run that has ended is read in stretches, all asked for at once:
// the core answers them one after another while the page takes in each, where one reply of several megabytes
// would hold the page for as long again before its next frame. A run that may still be writing items is read
// whole, so that no item written between two stretches can fall between them.
import { isRunEnded } from '../../helpers/status';
import { invoke, type BatchItemSummary, type BatchRunSummary } from '../../ipc';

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
): Promise<BatchItemSummary[]> {
  const total = run?.totalCount ?? 0;
  if (inProgress || !run || !isRunEnded(run.status) || total <= ITEM_STRETCH) return read({ batchRunId: runId });
  const count = Math.ceil(total / ITEM_STRETCH);
  // The last stretch takes all the rest: a count the run's summary got wrong loses no item.
  const parts = await Promise.all(
    Array.from({ length: count }, (_, k) =>
      read(
        k === count - 1
          ? { batchRunId: runId, offset: k * ITEM_STRETCH }
          : { batchRunId: runId, offset: k * ITEM_STRETCH, limit: ITEM_STRETCH },
      ),
    ),
  );
  return parts.flat();
}
