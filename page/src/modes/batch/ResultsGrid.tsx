// The results grid: rows of 4 cards (2 below 980 px), virtualised, each card memoised on its record so that a
// frame's merge re-renders only the cards it changed.
import { memo, useLayoutEffect, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { itemStatusLabel, reviewStatusBadge, reviewStatusLabel } from '../../helpers/status';
import { PathPreviewImage, SourcePreviewImage } from '../../previews/PreviewImages';
import { resultPathOf, type BatchItemView } from './items';

export const ROW_ESTIMATE = 410;
export const OVERSCAN = 4;

export const ItemCard = memo(function ItemCard({ item, active }: { item: BatchItemView; active: boolean }) {
  const result = resultPathOf(item);
  return (
    <div className="marlix-card marlix-batch-card" data-testid="batch-card" data-item-id={item.id}>
      <div className="marlix-batch-card-head">
        <span className="marlix-batch-card-name" title={item.fileName}>
          {item.fileName}
        </span>
        <span className={`marlix-batch-status marlix-status-${item.status}`}>{itemStatusLabel(item)}</span>
        <span className="marlix-batch-card-pos">
          {item.index + 1}/{item.total}
        </span>
        <span className={reviewStatusBadge(item.reviewStatus)}>{reviewStatusLabel(item.reviewStatus)}</span>
      </div>
      <div className="marlix-batch-wells">
        <div className="marlix-batch-well">
          <span className="marlix-batch-well-label">原图</span>
          <SourcePreviewImage
            request={{ role: 'original', path: item.originalPath, batchItemId: item.id, allowManagedOriginalRepair: true }}
            alt={item.fileName}
            active={active}
            placeholder={<div className="marlix-preview-note">原图加载中...</div>}
          />
        </div>
        <div className="marlix-batch-well">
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
    </div>
  );
});

export function ResultsGrid({ items, active }: { items: readonly BatchItemView[]; active: boolean }) {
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
  // The virtualiser hands back fresh functions each render; nothing of it is memoised downstream.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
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
            {items.slice(row.index * columns, row.index * columns + columns).map((item) => (
              <ItemCard key={item.id} item={item} active={active} />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
