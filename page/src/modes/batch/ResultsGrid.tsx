// The results grid: rows of 4 cards (2 below 980 px), virtualised, each card memoised on its record so that a
// frame's merge re-renders only the cards it changed.
import { memo, useLayoutEffect, useRef, useState } from 'react';
import { measureElement as measureRow, useVirtualizer } from '@tanstack/react-virtual';
import type { ReviewStatus, SendMode } from '../../ipc';
import { isItemInProgress, itemStatusLabel, reviewStatusBadge, reviewStatusLabel } from '../../helpers/status';
import { PathPreviewImage, SourcePreviewImage } from '../../previews/PreviewImages';
import { isReviewable, isSendable, resultPathOf, type BatchItemView } from './items';
import { SEND_MODES } from './send';
import { AssetCard, type AssetCardActions } from './AssetViews';

export const ROW_ESTIMATE = 410;
export const OVERSCAN = 4;

/** What a card's buttons do; one stable object for every card, so that memoised cards stay put. */
export interface CardActions {
  toggle(id: string): void;
  review(id: string, status: ReviewStatus): void;
  send(item: BatchItemView, mode: SendMode): void;
  toCanvas(item: BatchItemView): void;
  open(item: BatchItemView): void;
  reveal(item: BatchItemView): void;
  view(id: string): void;
}

function statusClass(status: string): string {
  if (isItemInProgress(status)) return 'marlix-status-active';
  return `marlix-status-${status}`;
}

export const ItemCard = memo(function ItemCard({
  item,
  active,
  selected,
  actions,
}: {
  item: BatchItemView;
  active: boolean;
  selected: boolean;
  actions: CardActions;
}) {
  const result = resultPathOf(item);
  const reviewable = isReviewable(item);
  const sendable = isSendable(item);
  const comparable = !!item.originalPath && !!result;
  const openViewer = comparable ? () => actions.view(item.id) : undefined;
  return (
    <div
      className={`marlix-card marlix-batch-card${selected ? ' marlix-is-selected' : ''}`}
      data-testid="batch-card"
      data-item-id={item.id}
    >
      <div className="marlix-batch-card-head">
        <input
          type="checkbox"
          aria-label={`选择 ${item.fileName}`}
          checked={selected}
          onChange={() => actions.toggle(item.id)}
        />
        <span className="marlix-batch-card-name" title={item.fileName}>
          {item.fileName}
        </span>
        <span className={`marlix-batch-status ${statusClass(item.status)}`}>{itemStatusLabel(item)}</span>
        <span className="marlix-batch-card-pos">
          {item.index + 1}/{item.total}
        </span>
        <span className={reviewStatusBadge(item.reviewStatus)}>{reviewStatusLabel(item.reviewStatus)}</span>
      </div>
      <div className="marlix-batch-wells">
        <div
          className="marlix-batch-well"
          title={comparable ? '打开原图/结果对比' : undefined}
          onClick={openViewer}
          data-clickable={comparable || undefined}
        >
          <span className="marlix-batch-well-label">原图</span>
          <SourcePreviewImage
            request={{ role: 'original', path: item.originalPath, batchItemId: item.id, allowManagedOriginalRepair: true }}
            alt={item.fileName}
            active={active}
            placeholder={<div className="marlix-preview-note">原图加载中...</div>}
          />
        </div>
        <div
          className="marlix-batch-well"
          title={comparable ? '打开原图/结果对比' : undefined}
          onClick={openViewer}
          data-clickable={comparable || undefined}
        >
          <span className="marlix-batch-well-label">结果</span>
          {result ? (
            <PathPreviewImage
              path={result}
              alt={item.fileName}
              active={active}
              refreshKey={item.previewRevision || null}
              placeholder={<div className="marlix-preview-note">结果加载中...</div>}
            />
          ) : item.status === 'failed' ? (
            <div className="marlix-preview-note">{item.errorMessage || '处理失败，请导出诊断包联系支持'}</div>
          ) : item.status === 'cancelled' ? (
            <div className="marlix-preview-note">已停止</div>
          ) : (
            <div className="marlix-shimmer">{itemStatusLabel(item)}</div>
          )}
        </div>
      </div>
      <div className="marlix-batch-card-actions">
        <button
          type="button"
          className="marlix-button marlix-button-small"
          disabled={!reviewable || item.reviewStatus === 'approved'}
          onClick={() => actions.review(item.id, 'approved')}
        >
          满意
        </button>
        <button
          type="button"
          className="marlix-button marlix-button-small"
          disabled={!reviewable || item.reviewStatus === 'rejected'}
          onClick={() => actions.review(item.id, 'rejected')}
        >
          不满意
        </button>
        {SEND_MODES.map((m) => (
          <button
            key={m.mode}
            type="button"
            className="marlix-button marlix-button-small"
            title={m.tooltip}
            disabled={!sendable}
            onClick={() => actions.send(item, m.mode)}
          >
            {m.short}
          </button>
        ))}
        <button
          type="button"
          className="marlix-button marlix-button-small"
          disabled={!result}
          onClick={() => actions.toCanvas(item)}
        >
          送到画布
        </button>
        <button type="button" className="marlix-button marlix-button-small" disabled={!result} onClick={() => actions.open(item)}>
          打开
        </button>
        <button type="button" className="marlix-button marlix-button-small" disabled={!result} onClick={() => actions.reveal(item)}>
          位置
        </button>
      </div>
    </div>
  );
});

export interface AssetGrid {
  backend: string;
  chosenId: string | null;
  actions: AssetCardActions;
}

export function ResultsGrid({
  items,
  active,
  selection,
  actions,
  assets,
  rowHeight,
}: {
  items: readonly BatchItemView[];
  active: boolean;
  selection: ReadonlySet<string>;
  actions: CardActions;
  /** Set while the grid shows an asset task's cards. */
  assets?: AssetGrid;
  /** The height of the last row measured, kept by the mode across the grids it mounts. */
  rowHeight: { current: number };
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(4);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setColumns(el.clientWidth >= 980 ? 4 : 2);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const rows = Math.ceil(items.length / columns);
  // Rows not yet drawn are estimated at the height of the last one measured (410 px before any): with a fixed
  // estimate far from the real height, every row measured above the view moves the scroll position back.
  // The virtualiser hands back fresh functions each render; nothing of it is memoised downstream.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight.current,
    measureElement: (element, entry, instance) => {
      const size = measureRow(element, entry, instance);
      if (size > 0) rowHeight.current = size;
      return size;
    },
    overscan: OVERSCAN,
  });
  return (
    <div ref={scroller} className="marlix-batch-grid" data-testid="batch-grid">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="marlix-batch-row"
            style={{
              position: 'absolute',
              top: 0,
              left: 0,
              right: 0,
              transform: `translateY(${row.start}px)`,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            }}
          >
            {items.slice(row.index * columns, row.index * columns + columns).map((item) =>
              assets && item.asset ? (
                <AssetCard
                  key={item.id}
                  item={item}
                  backend={assets.backend}
                  active={active}
                  selected={selection.has(item.id)}
                  chosen={assets.chosenId === item.id}
                  actions={assets.actions}
                />
              ) : (
              <ItemCard
                key={item.id}
                item={item}
                active={active}
                selected={selection.has(item.id)}
                actions={actions}
              />
              ),
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
