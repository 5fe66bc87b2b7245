// The batch mode's work area: the header with the loaded counts and its buttons, the progress bar, the filters
// and the bulk actions on the selection, the results grid (or what stands in for an empty one) and the run log.
import type { RefObject } from 'react';
import { countItems, FILTERS, isReviewable, isSendable, type BatchItemView, type ItemMap } from './items';
import { ResultsGrid, type AssetGrid, type CardActions } from './ResultsGrid';
import { canGenerate, isPendingCard, type AssetItem } from './assets';
import { RunLog } from './RunLog';
import { SEND_MODES } from './send';
import type { BatchController } from './useBatchController';

export interface ResultsViewProps {
  controller: BatchController;
  items: ItemMap;
  counts: ReturnType<typeof countItems>;
  shown: readonly BatchItemView[];
  selectedCards: readonly BatchItemView[];
  cards: readonly AssetItem[];
  isAssetTask: boolean;
  active: boolean;
  actions: CardActions;
  assetGrid: AssetGrid | undefined;
  rowHeight: RefObject<number>;
}

export function ResultsView(props: ResultsViewProps) {
  const { controller, items, counts, shown, actions, assetGrid, rowHeight, active } = props;
  const { state, dispatch } = controller;
  const { view } = state;
  const total = view.progress.total;
  // The loaded count is against the run's whole: an in-place retry of some of its items is progress of its own.
  const runTotal = state.recent.find((r) => r.id === view.runId)?.totalCount || total;
  return (
  <div className="marlix-batch-view">
      <div className="marlix-batch-header">
        <span className="marlix-work-title">实时预览 / 审片</span>
        <span data-testid="batch-loaded">
          已加载 {items.order.length}
          {runTotal > 0 ? `/${runTotal}` : ''}
          {items.order.length > 0
            ? ` · 处理中 ${counts.active} · 完成 ${counts.completed} · 失败 ${counts.failed} · 满意 ${counts.approved} · 不满意 ${counts.rejected}`
            : ''}
        </span>
        <span className="marlix-batch-header-buttons">
          <button
            type="button"
            className="marlix-button marlix-button-small"
            disabled={!state.form.outputDir}
            onClick={controller.openOutputDir}
          >
            输出目录
          </button>
          <button
            type="button"
            className="marlix-button marlix-button-small"
            onClick={() => dispatch({ type: 'update', change: (s) => ({ logOpen: !s.logOpen }) })}
          >
            {state.logOpen ? '隐藏日志' : '日志'}
          </button>
          <button type="button" className="marlix-button marlix-button-small" onClick={controller.diagnostics}>
            诊断包
          </button>
        </span>
      </div>
      {total > 0 && (
        <div className="marlix-batch-progress" data-testid="batch-progress">
          <div style={{ width: `${Math.min(100, (view.progress.current / total) * 100)}%` }} />
        </div>
      )}
      <div className="marlix-batch-filters">
        <span role="tablist" className="marlix-batch-tabs">
          {FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              role="tab"
              aria-selected={view.filter === f.id}
              className={`marlix-tab${view.filter === f.id ? ' marlix-is-active' : ''}`}
              onClick={() => dispatch({ type: 'view', change: () => ({ filter: f.id }) })}
            >
              {f.label} {counts[f.id]}
            </button>
          ))}
        </span>
        <BulkBar {...props} />
      </div>
      {items.order.length === 0 ? (
        <div className="marlix-empty">
          <div>等待开始处理...</div>
          <div>点击开始后，图片会在实际创建生成请求时实时加载到这里。</div>
        </div>
      ) : shown.length === 0 ? (
        <div className="marlix-empty">
          <div>当前筛选下暂无图片</div>
          <div>切换筛选项可继续审看本批次结果。</div>
        </div>
      ) : (
        <ResultsGrid
          items={shown}
          active={active}
          selection={view.selection}
          actions={actions}
          assets={assetGrid}
          rowHeight={rowHeight}
        />
      )}
      {state.logOpen && <RunLog lines={state.log} />}
    </div>
  );
}

function BulkBar({ controller, shown, selectedCards, cards, isAssetTask }: ResultsViewProps) {
  const { view } = controller.state;
  const allShownSelected = shown.length > 0 && shown.every((item) => view.selection.has(item.id));
  return (
    <span className="marlix-batch-bulk">
      <button
        type="button"
        className="marlix-button marlix-button-small"
        disabled={shown.length === 0}
        onClick={() =>
          controller.setSelection(
            allShownSelected
              ? [...view.selection].filter((id) => !shown.some((item) => item.id === id))
              : [...new Set([...view.selection, ...shown.map((item) => item.id)])],
          )
        }
      >
        {allShownSelected ? '取消全选' : '全选当前'}
      </button>
      <button
        type="button"
        className="marlix-button marlix-button-small"
        disabled={view.selection.size === 0}
        onClick={() => controller.setSelection([])}
      >
        清空
      </button>
      <span className="marlix-dock-note" data-testid="batch-selected">
        已选 {view.selection.size}
      </span>
      {isAssetTask ? (
        <>
          <button
            type="button"
            className="marlix-button marlix-button-small"
            disabled={!cards.some((c) => view.selection.has(c.id) && canGenerate(c))}
            onClick={() => controller.generateCards(cards.filter((c) => view.selection.has(c.id)).map((c) => c.id))}
          >
            生成选中
          </button>
          <button
            type="button"
            className="marlix-button marlix-button-small"
            disabled={!cards.some(isPendingCard)}
            onClick={() => controller.generateCards(cards.filter(isPendingCard).map((c) => c.id))}
          >
            生成全部
          </button>
        </>
      ) : (
        <>
      <button
        type="button"
        className="marlix-button marlix-button-small"
        disabled={!selectedCards.some(isReviewable)}
        onClick={() => void controller.reviewSelected('approved')}
      >
        满意
      </button>
      <button
        type="button"
        className="marlix-button marlix-button-small"
        disabled={!selectedCards.some(isReviewable)}
        onClick={() => void controller.reviewSelected('rejected')}
      >
        不满意
      </button>
      <button
        type="button"
        className="marlix-button marlix-button-small"
        disabled={view.selection.size === 0}
        onClick={controller.retry}
      >
        重试
      </button>
      {SEND_MODES.map((m) => (
        <button
          key={m.mode}
          type="button"
          className="marlix-button marlix-button-small"
          title={m.tooltip}
          disabled={!selectedCards.some(isSendable)}
          onClick={() => void controller.sendToSingleFrame(selectedCards, m.mode)}
        >
          {m.label}
        </button>
      ))}
        </>
      )}
    </span>
  );
}
