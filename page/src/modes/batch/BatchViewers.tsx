// The compare viewers of the batch mode: a result beside its original with the review, sending and opening
// buttons, and the preview of an asset card's result.
import { reviewStatusBadge, reviewStatusLabel } from '../../helpers/status';
import { CompareViewer } from '../shared/CompareViewer';
import { assetStatusText, assetTypeLabel } from './assets';
import { isReviewable, isSendable, resultPathOf, type BatchItemView } from './items';
import { SEND_MODES } from './send';
import type { BatchController } from './useBatchController';

export function ItemViewer({ item: viewerItem, controller }: { item: BatchItemView; controller: BatchController }) {
  const { setReviewStatus, sendToSingleFrame, openResult, revealResult, setViewer } = controller;
  return (
    <CompareViewer
      title={viewerItem.fileName}
      subtitle="原图 / 结果"
      baseImage={{
        path: viewerItem.originalPath,
        label: '原图',
        role: 'original',
        batchItemId: viewerItem.id,
        allowManagedOriginalRepair: true,
      }}
      resultImage={{
        path: resultPathOf(viewerItem),
        label: '结果',
        role: 'result',
        refreshKey: viewerItem.previewRevision || null,
      }}
      actions={
        <>
          <span className={reviewStatusBadge(viewerItem.reviewStatus)}>{reviewStatusLabel(viewerItem.reviewStatus)}</span>
          <button
            type="button"
            className="marlix-button marlix-button-small"
            disabled={!isReviewable(viewerItem) || viewerItem.reviewStatus === 'approved'}
            onClick={() => void setReviewStatus(viewerItem.id, 'approved')}
          >
            满意
          </button>
          <button
            type="button"
            className="marlix-button marlix-button-small"
            disabled={!isReviewable(viewerItem) || viewerItem.reviewStatus === 'rejected'}
            onClick={() => void setReviewStatus(viewerItem.id, 'rejected')}
          >
            不满意
          </button>
          {SEND_MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className="marlix-button marlix-button-small"
              title={m.tooltip}
              disabled={!isSendable(viewerItem)}
              onClick={() => void sendToSingleFrame([viewerItem], m.mode)}
            >
              {m.short}
            </button>
          ))}
          <button type="button" className="marlix-button marlix-button-small" onClick={() => openResult(viewerItem)}>
            打开
          </button>
          <button type="button" className="marlix-button marlix-button-small" onClick={() => revealResult(viewerItem)}>
            位置
          </button>
        </>
      }
      onClose={() => setViewer(null)}
    />
  );
}

export function AssetPreview({
  item: assetPreview,
  path,
  controller,
  onClose,
}: {
  item: BatchItemView;
  path: string;
  controller: BatchController;
  onClose: () => void;
}) {
  const { openResult, revealResult } = controller;
  return (
    <CompareViewer
      title={assetPreview.fileName}
      subtitle="资产结果预览"
      resultImage={{
        path,
        label: '结果',
        role: 'result',
        refreshKey: assetPreview.previewRevision || null,
      }}
      actions={
        <>
          <span className="marlix-badge">
            {assetTypeLabel((assetPreview.asset as { assetType: string }).assetType)} ·{' '}
            {assetStatusText(assetPreview.asset as Parameters<typeof assetStatusText>[0])}
          </span>
          <button type="button" className="marlix-button marlix-button-small" onClick={() => openResult(assetPreview)}>
            打开
          </button>
          <button type="button" className="marlix-button marlix-button-small" onClick={() => revealResult(assetPreview)}>
            位置
          </button>
        </>
      }
      onClose={onClose}
    />
  );
}
