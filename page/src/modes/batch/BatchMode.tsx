// The batch mode (澜影): the task list, the settings of the selected task, the toolbar with the run buttons, and
// the viewed run's cards with their filters, selection, review, sending on, the run log and the compare viewer.
import { useEffect, useMemo, useRef, useState } from 'react';
import { CircleStop, OctagonX } from 'lucide-react';
import { AskDialog } from '../../components/AskDialog';
import { PathSettingsDialog } from '../../paths/PathSettingsDialog';
import { countItems, filteredItems } from './items';
import { ROW_ESTIMATE, type AssetGrid, type CardActions } from './ResultsGrid';
import { assetItemsOf, assetViews } from './assets';
import { AssetEditor } from './AssetViews';
import { AssetPreview, ItemViewer } from './BatchViewers';
import { ResultsView } from './ResultsView';
import { SettingsPanel } from './SettingsPanel';
import { TaskList } from './TaskList';
import { useBatchController } from './useBatchController';
import { useShellServices } from '../shared/shell-services';
import { WorkModeFrame } from '../shared/WorkModeFrame';
import './batch.css';

export function BatchMode() {
  const { showTaskPanel, activeMode, settings } = useShellServices();
  const controller = useBatchController();
  const { state, selected } = controller;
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
          <ResultsView
            controller={controller}
            items={items}
            counts={counts}
            shown={shown}
            selectedCards={selectedCards}
            cards={cards}
            isAssetTask={isAssetTask}
            active={activeMode === 'vorel'}
            actions={actions}
            assetGrid={assetGrid}
            rowHeight={rowHeight}
          />
        }
      />
      {viewerItem && <ItemViewer item={viewerItem} controller={controller} />}
      {assetPreview?.asset && assetPreview.currentResultPath ? (
        <AssetPreview item={assetPreview} path={assetPreview.currentResultPath} controller={controller} onClose={() => setAssetPreviewId(null)} />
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
