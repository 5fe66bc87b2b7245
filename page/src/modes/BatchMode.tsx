// The batch mode (澜影): the recent batches from the store, the viewed run's cards merged from item events once a
// display frame, and the filters over them.
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { errorText, invoke, listen, type BatchItemEvent } from '../ipc';
import { isItemInProgress, runStatusLabel } from '../helpers/status';
import { baseName } from '../helpers/format';
import { invalidatePreviewPaths } from '../previews/loader';
import { visiblePrompt } from '../tables/backends';
import { useBatchStore, EMPTY_VIEW } from './batch/batch-store';
import { countItems, FILTERS, filteredItems, itemsFromRows, settledCount, updateFromEvent, type ItemUpdate } from './batch/items';
import { ResultsGrid } from './batch/ResultsGrid';
import { useShellServices } from './shell-services';
import { WorkModeFrame } from './WorkModeFrame';

export function BatchMode() {
  const { showTaskPanel, activeMode } = useShellServices();
  const { state, dispatch } = useBatchStore();
  const stateRef = useRef(state);
  useEffect(() => {
    stateRef.current = state;
  });

  const loadRunItems = useCallback(
    async (runId: string) => {
      try {
        const rows = await invoke('get_batch_items', { batchRunId: runId });
        const run = stateRef.current.recent.find((r) => r.id === runId);
        const items = itemsFromRows(rows, run);
        dispatch({
          type: 'view',
          change: () => ({
            runId,
            items,
            selection: new Set(),
            viewerId: null,
            progress: { current: settledCount(items), total: run?.totalCount || rows.length || 0 },
            statusLine: run
              ? `${runStatusLabel(run.status)} ${run.succeededCount ?? 0}/${run.totalCount || rows.length || 0}`
              : '已加载历史任务',
          }),
        });
      } catch (e) {
        dispatch({ type: 'log', text: `加载澜影任务明细失败：${errorText(e)}`, logType: 'warning' });
      }
    },
    [dispatch],
  );

  const loadRecentBatches = useCallback(async () => {
    try {
      const runs = (await invoke('get_batch_runs', { limit: 80 })).map((r) => ({ ...r, prompt: visiblePrompt(r.prompt) }));
      dispatch({ type: 'update', change: () => ({ recent: runs }) });
      return runs;
    } catch (e) {
      dispatch({ type: 'log', text: `加载澜影任务失败：${errorText(e)}`, logType: 'warning' });
      dispatch({ type: 'update', change: () => ({ recent: [] }) });
      return [];
    }
  }, [dispatch]);

  // Mounting: the recent batches, then the items of the viewed (or newest) run.
  useEffect(() => {
    let live = true;
    void loadRecentBatches().then((runs) => {
      const view = stateRef.current.view;
      const runId = view.runId ?? (!view.detached ? (runs[0]?.id ?? null) : null);
      if (live && runId) void loadRunItems(runId);
    });
    return () => {
      live = false;
    };
  }, [loadRecentBatches, loadRunItems]);

  // Item events: queued and merged once a display frame.
  useEffect(() => {
    const queue: ItemUpdate[] = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      const updates = queue.splice(0);
      if (updates.length) dispatch({ type: 'merge', updates, onInvalidate: invalidatePreviewPaths });
    };
    // The run adopted by an event before the store's next render shows it.
    let adopted: string | null = null;
    const onEvent = (event: BatchItemEvent) => {
      const view = stateRef.current.view;
      const viewed = view.runId ?? adopted;
      if (view.detached && viewed !== event.batchRunId) return;
      if (viewed && viewed !== event.batchRunId) return;
      if (!viewed && event.batchRunId) {
        adopted = event.batchRunId;
        dispatch({ type: 'view', change: () => ({ ...EMPTY_VIEW, runId: event.batchRunId ?? null }) });
      }
      const update = updateFromEvent(event);
      if (!update) return;
      queue.push(update);
      if (!frame) frame = requestAnimationFrame(flush);
      if (!isItemInProgress(event.status)) void loadRecentBatches();
    };
    const registration = listen('batch-item-event', (e) => onEvent(e.payload));
    return () => {
      if (frame) cancelAnimationFrame(frame);
      void registration.then((off) => off());
    };
  }, [dispatch, loadRecentBatches]);

  const { view, recent } = state;
  const counts = useMemo(() => countItems(view.items), [view.items]);
  const shown = useMemo(() => filteredItems(view.items, view.filter), [view.items, view.filter]);
  const total = view.progress.total;

  return (
    <WorkModeFrame
      showDock={showTaskPanel}
      toolbarStart={
        <>
          <span className="marlix-work-title">澜影任务</span>
          <span className="marlix-work-subtitle" data-testid="batch-status">
            {view.statusLine}
          </span>
        </>
      }
      dock={
        <div className="marlix-dock-section marlix-card" data-testid="recent-batches">
          <div className="marlix-dock-heading">最近批次 {recent.length}条</div>
          {recent.slice(0, 12).map((run) => (
            <button
              key={run.id}
              type="button"
              className={`marlix-recent-row${run.id === view.runId ? ' marlix-is-active' : ''}`}
              title={run.outputDir}
              onClick={() => void loadRunItems(run.id)}
            >
              <span>{baseName(run.inputDir, '未选择目录')}</span>
              <span>{runStatusLabel(run.status)}</span>
              <span>
                总 {run.totalCount ?? 0} · 成 {run.succeededCount ?? 0} · 败 {run.failedCount ?? 0} · 返 {run.reworkedCount}
              </span>
            </button>
          ))}
        </div>
      }
      preview={
        <div className="marlix-batch-view">
          <div className="marlix-batch-header">
            <span className="marlix-work-title">实时预览 / 审片</span>
            <span data-testid="batch-loaded">
              已加载 {view.items.order.length}
              {total > 0 ? `/${total}` : ''}
              {view.items.order.length > 0
                ? ` · 处理中 ${counts.active} · 完成 ${counts.completed} · 失败 ${counts.failed} · 满意 ${counts.approved} · 不满意 ${counts.rejected}`
                : ''}
            </span>
          </div>
          <div className="marlix-batch-filters" role="tablist">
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
          </div>
          {view.items.order.length === 0 ? (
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
            <ResultsGrid items={shown} active={activeMode === 'vorel'} />
          )}
        </div>
      }
    />
  );
}
