// The batch mode (澜影): the task list, the settings of the selected task, the toolbar with the run buttons, and
// the viewed run's cards with their filters, selection, review, sending on, the run log and the compare viewer.
import { useEffect, useMemo, useRef, useState } from 'react';
import { CircleStop, OctagonX } from 'lucide-react';
import { AskDialog } from '../../components/AskDialog';
import { PathSettingsDialog } from '../../paths/PathSettingsDialog';
import { CompareViewer } from '../shared/CompareViewer';
import { reviewStatusBadge, reviewStatusLabel } from '../../helpers/status';
import { countItems, FILTERS, filteredItems, isReviewable, isSendable, resultPathOf } from './items';
import { ResultsGrid, ROW_ESTIMATE, type AssetGrid, type CardActions } from './ResultsGrid';
import { assetItemsOf, assetTypeLabel, assetStatusText, assetViews, isPendingCard, canGenerate } from './assets';
import { AssetEditor } from './AssetViews';
import { RunLog } from './RunLog';
import { SEND_MODES } from './send';
import { SettingsPanel } from './SettingsPanel';
import { TaskList } from './TaskList';
import { useBatchController } from './useBatchController';
import { useShellServices } from '../shared/shell-services';
import { WorkModeFrame } from '../shared/WorkModeFrame';
import './batch.css';

export function BatchMode() {
  const { showTaskPanel, activeMode, settings } = useShellServices();
  const controller = useBatchController();
  const { state, dispatch, selected } = controller;
  const [pathsOpen, setPathsOpen] = useState(false);
  // Outlives the grid, which mounts afresh for every run opened: a run's first screen is then laid out at the real
  // row height once, not at the estimate and again at the measure.
  const rowHeight = useRef(ROW_ESTIMATE);
  const { view, running, clock } = state;
  const { toggleSelected, setReviewStatus, sendToSingleFrame, toCanvas, openResult, revealResult, setViewer } = controller;
  const isAssetTask = selected?.sourceType === 'jsonl_assets';
  // An asset task's grid is rebuilt from its cards whenever the task changes; it hears no item events.
  const assetItems = useMemo(() => (selected && isAssetTask ? assetViews(selected) : null), [selected, isAssetTask]);
  const items = assetItems ?? view.items;
  const counts = useMemo(() => countItems(items), [items]);
  const shown = useMemo(() => filteredItems(items, view.filter), [items, view.filter]);
  const total = view.progress.total;
  const selectedCards = useMemo(
    () =>
      view.selection.size === 0 ? [] : items.order.filter((id) => view.selection.has(id)).map((id) => items.byId.get(id)!),
    [items, view.selection],
  );
  const cards = useMemo(() => assetItemsOf(isAssetTask ? selected : undefined), [selected, isAssetTask]);
  const [chosenCardId, setChosenCardId] = useState<string | null>(null);
  const chosenCard = cards.find((c) => c.id === chosenCardId) ?? cards[0];
  const [assetPreviewId, setAssetPreviewId] = useState<string | null>(null);
  const { loadVersions, generateCards } = controller;
  const chosenKey = chosenCard ? `${selected?.id}/${chosenCard.id}` : '';
  useEffect(() => {
    if (selected && chosenCard && isAssetTask) loadVersions(selected, chosenCard);
    // Read again only when the chosen card or the task changes, not on every edit of the card.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosenKey]);
  const assetGrid = useMemo<AssetGrid | undefined>(
    () =>
      isAssetTask && selected
        ? {
            backend: selected.backend,
            chosenId: chosenCard?.id ?? null,
            actions: {
              toggle: toggleSelected,
              choose: setChosenCardId,
              generate: (id) => generateCards([id]),
              preview: setAssetPreviewId,
            },
          }
        : undefined,
    [isAssetTask, selected, chosenCard?.id, toggleSelected, generateCards],
  );
  const assetPreview = assetPreviewId ? items.byId.get(assetPreviewId) : undefined;
  const allShownSelected = shown.length > 0 && shown.every((item) => view.selection.has(item.id));
  const viewerItem = view.viewerId && !isAssetTask ? view.items.byId.get(view.viewerId) : undefined;

  const actions = useMemo<CardActions>(
    () => ({
      toggle: toggleSelected,
      review: (id, status) => void setReviewStatus(id, status),
      send: (item, mode) => void sendToSingleFrame([item], mode),
      toCanvas,
      open: openResult,
      reveal: revealResult,
      view: setViewer,
    }),
    [toggleSelected, setReviewStatus, sendToSingleFrame, toCanvas, openResult, revealResult, setViewer],
  );

  const anyRunning = running.length > 0;
  const statusLine = anyRunning
    ? `${view.statusLine} · 并行 ${running.length} · ${clock}`
    : `${view.statusLine} · ${clock}`;

  return (
    <div className="marlix-batch-mode">
      <aside className={`marlix-batch-task-panel${showTaskPanel ? ' marlix-is-open' : ''}`} aria-hidden={!showTaskPanel}>
        <TaskList controller={controller} onImport={controller.importAssets} />
      </aside>
      <WorkModeFrame
        toolbarStart={
          <div className="marlix-batch-toolbar-titles">
            <span className="marlix-work-title" data-testid="batch-task-title">
              {selected?.name ?? '澜影任务'}
            </span>
            <span className="marlix-work-subtitle" data-testid="batch-status">
              {statusLine}
            </span>
          </div>
        }
        toolbarEnd={
          <>
            <button
              type="button"
              className="marlix-button marlix-button-primary"
              disabled={!selected}
              onClick={() => controller.start(selected)}
            >
              {isAssetTask ? '生成全部' : '开始处理'}
            </button>
            <button
              type="button"
              className="marlix-icon-button marlix-batch-stop"
              title="停止：等待当前任务完成"
              aria-label="停止：等待当前任务完成"
              disabled={!anyRunning}
              onClick={controller.stop}
            >
              <CircleStop size={16} />
            </button>
            <button
              type="button"
              className="marlix-icon-button marlix-batch-stop marlix-is-danger"
              title="强制停止当前任务"
              aria-label="强制停止当前任务"
              disabled={!anyRunning}
              onClick={controller.forceStop}
            >
              <OctagonX size={16} />
            </button>
          </>
        }
        dock={
          isAssetTask && selected ? (
            <AssetEditor
              task={selected}
              cards={cards}
              chosen={chosenCard}
              active={activeMode === 'vorel'}
              onBulk={(values) => controller.bulkEdit(selected.id, values)}
              onEdit={(cardId, changes) => controller.editCard(selected.id, cardId, changes)}
              onGenerate={(cardId) => controller.generateCards([cardId])}
              onActivate={(card, version) => controller.activateVersion(selected, card, version)}
              onAddReferences={(card) => void controller.addReferences(selected.id, card)}
            />
          ) : (
            <SettingsPanel controller={controller} onPaths={() => setPathsOpen(true)} />
          )
        }
        preview={
          <div className="marlix-batch-view">
            <div className="marlix-batch-header">
              <span className="marlix-work-title">实时预览 / 审片</span>
              <span data-testid="batch-loaded">
                已加载 {items.order.length}
                {total > 0 ? `/${total}` : ''}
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
                active={activeMode === 'vorel'}
                selection={view.selection}
                actions={actions}
                assets={assetGrid}
                rowHeight={rowHeight}
              />
            )}
            {state.logOpen && <RunLog lines={state.log} />}
          </div>
        }
      />
      {viewerItem && (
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
      )}
      {assetPreview?.asset && assetPreview.currentResultPath ? (
        <CompareViewer
          title={assetPreview.fileName}
          subtitle="资产结果预览"
          resultImage={{
            path: assetPreview.currentResultPath,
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
          onClose={() => setAssetPreviewId(null)}
        />
      ) : null}
      <PathSettingsDialog
        open={pathsOpen}
        title="澜影任务路径"
        inputDir={state.form.inputDir}
        outputDir={state.form.outputDir}
        presets={settings.pathPresets}
        showVersionLibrary
        onClose={() => setPathsOpen(false)}
        onSave={({ inputDir, outputDir }) => controller.setPaths(inputDir, outputDir)}
        onPresetsChange={settings.setPathPresets}
      />
      {controller.ask && <AskDialog ask={controller.ask} />}
    </div>
  );
}
