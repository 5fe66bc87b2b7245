// The cards of the results grid: one record per batch item, kept in a map by id plus the order of ids, built
// from stored rows and kept up to date by item events merged once a display frame.
import type { BatchItemEvent, BatchItemSummary, BatchRunSummary } from '../../ipc';
import { isItemInProgress, isItemSucceeded, runStatusLabel } from '../../helpers/status';

export interface BatchItemView {
  id: string;
  batchRunId: string;
  index: number;
  total: number;
  fileName: string;
  originalPath: string;
  inputImageUrl?: string;
  outputPath?: string;
  currentResultPath?: string;
  outputTargetPath?: string;
  status: string;
  reviewStatus: string;
  progressText: string;
  errorMessage: string;
  retryCount: number;
  creditsCost: number | null;
  previewRevision: number;
  /** Set only for cards of an imported task file. */
  asset?: unknown;
}

export interface ItemMap {
  byId: ReadonlyMap<string, BatchItemView>;
  order: readonly string[];
}

export const EMPTY_ITEMS: ItemMap = { byId: new Map(), order: [] };

export function resultPathOf(item: BatchItemView): string {
  return item.currentResultPath || item.outputPath || '';
}

export function targetPathOf(item: BatchItemView): string {
  return item.outputTargetPath || item.outputPath || item.currentResultPath || '';
}

const present = (text: string | null | undefined) => (text ? text : undefined);

export function itemFromSummary(row: BatchItemSummary, total: number): BatchItemView {
  return {
    id: row.id,
    batchRunId: row.batchRunId,
    index: Number(row.index) || 0,
    total,
    fileName: row.fileName,
    originalPath: row.originalPath,
    inputImageUrl: present(row.inputImageUrl),
    outputPath: present(row.outputPath),
    currentResultPath: present(row.currentResultPath || row.outputPath),
    outputTargetPath: present(row.outputPath || row.currentResultPath),
    status: row.status,
    reviewStatus: row.reviewStatus || 'unreviewed',
    progressText: row.progressText || runStatusLabel(row.status),
    errorMessage: row.errorMessage ?? '',
    retryCount: Number(row.retryCount) || 0,
    creditsCost: typeof row.creditsCost === 'number' ? row.creditsCost : null,
    previewRevision: 0,
  };
}

/** An item map still being built, a part at a time. */
export interface ItemMapDraft {
  byId: Map<string, BatchItemView>;
  order: string[];
}

export function emptyItemMap(): ItemMapDraft {
  return { byId: new Map(), order: [] };
}

/** Adds rows in their order; a row whose id came before replaces that item where it stands. */
export function addRows(items: ItemMapDraft, rows: readonly BatchItemSummary[], total: number): void {
  for (const row of rows) {
    if (!items.byId.has(row.id)) items.order.push(row.id);
    items.byId.set(row.id, itemFromSummary(row, total));
  }
}

/** The rows of one run as the grid's map; the total is the run's, else the number of rows. */
export function itemsFromRows(rows: readonly BatchItemSummary[], run: BatchRunSummary | undefined): ItemMap {
  const items = emptyItemMap();
  addRows(items, rows, run?.totalCount || rows.length || 0);
  return items;
}

export function itemFromEvent(event: BatchItemEvent): BatchItemView | null {
  if (!event.itemId || !event.batchRunId) return null;
  const outputPath = present(event.outputPath);
  const currentResultPath = present(event.currentResultPath) ?? outputPath;
  return {
    id: event.itemId,
    batchRunId: event.batchRunId,
    index: Number(event.index) || 0,
    total: Number(event.total) || 0,
    fileName: event.fileName ?? '',
    originalPath: event.originalPath ?? '',
    inputImageUrl: present(event.inputImageUrl),
    outputPath,
    currentResultPath,
    outputTargetPath: present(event.outputTargetPath) ?? outputPath ?? currentResultPath,
    status: event.status ?? '',
    reviewStatus: event.reviewStatus || 'unreviewed',
    progressText: event.progressText || '正在处理',
    errorMessage: event.errorMessage ?? '',
    retryCount: Number(event.retryCount) || 0,
    creditsCost: typeof event.creditsCost === 'number' ? event.creditsCost : null,
    previewRevision: 0,
  };
}

export interface ItemUpdate {
  type: BatchItemEvent['type'];
  id: string;
  retryCount: number;
  /** The event's own review status, when it carried one. */
  reviewStatus: string | null;
  item: BatchItemView;
}

export function updateFromEvent(event: BatchItemEvent): ItemUpdate | null {
  const item = itemFromEvent(event);
  if (!item) return null;
  return {
    type: event.type,
    id: item.id,
    retryCount: item.retryCount,
    reviewStatus: event.reviewStatus || null,
    item,
  };
}

export interface MergeResult {
  items: ItemMap;
  /** Paths whose previews must be loaded afresh. */
  invalidated: string[];
}

/**
 * Applies one frame's queued updates in arrival order. Cards that no update touches keep their identity, so a
 * memoised card re-renders only when its own record changed.
 */
export function mergeItemEvents(items: ItemMap, updates: readonly ItemUpdate[], now: number = Date.now()): MergeResult {
  if (updates.length === 0) return { items, invalidated: [] };
  const byId = new Map(items.byId);
  let order: string[] | null = null;
  const invalidated: string[] = [];
  for (const update of updates) {
    const old = byId.get(update.id);
    const next = update.item;
    const completed = update.type === 'item_completed';
    const retried = completed && (update.retryCount > 0 || old?.status === 'retrying');
    const oldResult = old ? resultPathOf(old) : '';
    const oldTarget = old ? targetPathOf(old) : '';
    const newResult = next.currentResultPath || next.outputPath || '';
    const newTarget = next.outputTargetPath || next.outputPath || next.currentResultPath || '';
    const reload =
      completed &&
      (retried ||
        next.status === 'reworked' ||
        (!!newResult && newResult === oldResult) ||
        (!!newTarget && newTarget === oldTarget));
    let revision = old?.previewRevision ?? 0;
    if (reload) {
      const result = newResult || oldResult;
      const target = newTarget || oldTarget;
      if (result) invalidated.push(result);
      if (target && target !== result) invalidated.push(target);
      revision = Math.max(now, revision + 1);
    }
    const merged: BatchItemView = {
      ...(old ?? {}),
      ...next,
      inputImageUrl: next.inputImageUrl ?? old?.inputImageUrl,
      outputPath: next.outputPath ?? old?.outputPath,
      currentResultPath: next.currentResultPath ?? old?.currentResultPath,
      outputTargetPath: next.outputTargetPath ?? old?.outputTargetPath,
      creditsCost: next.creditsCost ?? old?.creditsCost ?? null,
      reviewStatus: update.reviewStatus ?? (retried ? 'unreviewed' : (old?.reviewStatus ?? next.reviewStatus)),
      total: next.total || old?.total || 0,
      previewRevision: revision,
      asset: old?.asset,
    };
    byId.set(update.id, merged);
    if (!items.byId.has(update.id) && !(order ?? items.order).includes(update.id)) {
      order = [...(order ?? items.order), update.id];
    }
  }
  return { items: { byId, order: order ?? items.order }, invalidated };
}

export type ItemFilter = 'all' | 'active' | 'completed' | 'failed' | 'approved' | 'rejected';

export const FILTERS: readonly { id: ItemFilter; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '处理中' },
  { id: 'completed', label: '已完成' },
  { id: 'failed', label: '失败' },
  { id: 'approved', label: '满意' },
  { id: 'rejected', label: '不满意' },
];

export function matchesFilter(item: BatchItemView, filter: ItemFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return isItemInProgress(item.status);
    case 'completed':
      return isItemSucceeded(item.status);
    case 'failed':
      return item.status === 'failed' || item.status === 'cancelled';
    case 'approved':
      return item.reviewStatus === 'approved';
    case 'rejected':
      return item.reviewStatus === 'rejected';
  }
}

export type ItemCounts = Record<ItemFilter, number>;

export function countItems(items: ItemMap): ItemCounts {
  // One pass with the filters' rules inlined: this runs on every frame that merged events.
  let active = 0;
  let completed = 0;
  let failed = 0;
  let approved = 0;
  let rejected = 0;
  let all = 0;
  for (const id of items.order) {
    const item = items.byId.get(id);
    if (!item) continue;
    all += 1;
    const status = item.status;
    if (isItemInProgress(status)) active += 1;
    else if (isItemSucceeded(status)) completed += 1;
    else if (status === 'failed' || status === 'cancelled') failed += 1;
    if (item.reviewStatus === 'approved') approved += 1;
    else if (item.reviewStatus === 'rejected') rejected += 1;
  }
  return { all, active, completed, failed, approved, rejected };
}

export function filteredItems(items: ItemMap, filter: ItemFilter): BatchItemView[] {
  const out: BatchItemView[] = [];
  for (const id of items.order) {
    const item = items.byId.get(id);
    if (item && matchesFilter(item, filter)) out.push(item);
  }
  return out;
}

export function isReviewable(item: BatchItemView): boolean {
  return !item.asset && isItemSucceeded(item.status) && !!resultPathOf(item);
}

export function isSendable(item: BatchItemView): boolean {
  return !item.asset && isItemSucceeded(item.status) && !!item.originalPath && !!resultPathOf(item);
}

/** Progress after loading: the cards no longer active out of the total. */
export function settledCount(items: ItemMap): number {
  let n = 0;
  for (const item of items.byId.values()) if (!isItemInProgress(item.status)) n += 1;
  return n;
}
