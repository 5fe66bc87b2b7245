// What the results grid, its toolbar and the compare viewer ask of the controller: review marks, the selection,
// sending results on to the single-frame mode or the canvas, opening them, and retrying the selected items.
import { useCallback } from 'react';
import { errorText, invoke, type ReviewStatus, type SendMode } from '../../ipc';
import { openPath, revealItemInDir, sendToCanvas } from '../../helpers/shell-requests';
import { isReviewable, resultPathOf, type BatchItemView } from './items';
import { retrySelected } from './runs';
import { sendPayloads, SEND_MODES } from './send';
import type { BatchCore } from './useBatchCore';

export function useResultActions(core: BatchCore) {
  const { dispatch, getState, log, sendTasks, runContext } = core;
  // ---- Review, selection, sending on ----------------------------------------------------------------------------

  const setReviewStatus = useCallback(
    async (itemId: string, reviewStatus: ReviewStatus) => {
      const old = getState().view.items.byId.get(itemId);
      if (!old) return;
      const put = (review: string) =>
        dispatch({
          type: 'view',
          change: (view) => {
            const card = view.items.byId.get(itemId);
            if (!card) return {};
            const byId = new Map(view.items.byId);
            byId.set(itemId, { ...card, reviewStatus: review });
            return { items: { byId, order: view.items.order } };
          },
        });
      put(reviewStatus);
      try {
        await invoke('set_batch_item_review_status', { itemId, reviewStatus });
      } catch (e) {
        put(old.reviewStatus);
        log(`审片状态保存失败：${errorText(e)}`, 'warning');
      }
    },
    [dispatch, getState, log],
  );

  const selectedItems = useCallback((): BatchItemView[] => {
    const view = getState().view;
    return view.items.order.filter((id) => view.selection.has(id)).map((id) => view.items.byId.get(id)!).filter(Boolean);
  }, [getState]);

  const reviewSelected = useCallback(
    async (reviewStatus: ReviewStatus) => {
      for (const item of selectedItems().filter(isReviewable)) await setReviewStatus(item.id, reviewStatus);
    },
    [selectedItems, setReviewStatus],
  );

  const toggleSelected = useCallback(
    (id: string) =>
      dispatch({
        type: 'view',
        change: (view) => {
          const selection = new Set(view.selection);
          if (selection.has(id)) selection.delete(id);
          else selection.add(id);
          return { selection };
        },
      }),
    [dispatch],
  );

  const setSelection = useCallback(
    (ids: readonly string[]) => dispatch({ type: 'view', change: () => ({ selection: new Set(ids) }) }),
    [dispatch],
  );

  const sendToSingleFrame = useCallback(
    async (items: readonly BatchItemView[], mode: SendMode) => {
      const s = getState();
      const payloads = sendPayloads(items, mode, s.recent, s.form);
      const label = SEND_MODES.find((m) => m.mode === mode)?.label ?? '发送到单帧';
      if (payloads.length === 0) {
        log('请选择已完成且有结果图的澜影条目', 'warning');
        return;
      }
      log(`正在发送 ${payloads.length} 张图片：${label}...`, 'info');
      try {
        const created = await invoke('create_single_frame_tasks_from_batch', { payloads });
        const ids = (Array.isArray(created) ? created : []).map((t) => t?.id).filter((id): id is string => !!id);
        dispatch({ type: 'view', change: () => ({ selection: new Set(), viewerId: null }) });
        log(`${label}完成：${ids.length} 个单帧任务`, 'success');
        if (ids.length > 0) sendTasks(ids);
      } catch (e) {
        log(`发送到单帧失败：${errorText(e)}`, 'error');
      }
    },
    [dispatch, getState, log, sendTasks],
  );

  const toCanvas = useCallback((item: BatchItemView) => {
    const path = resultPathOf(item);
    if (path) sendToCanvas({ path, title: item.id });
  }, []);

  const openResult = useCallback(
    (item: BatchItemView) =>
      void openPath(resultPathOf(item)).catch((e) => log(`打开输出文件失败：${errorText(e)}`, 'warning')),
    [log],
  );
  const revealResult = useCallback(
    (item: BatchItemView) =>
      void revealItemInDir(resultPathOf(item)).catch((e) => log(`定位输出文件失败：${errorText(e)}`, 'warning')),
    [log],
  );
  const openOutputDir = useCallback(() => {
    const dir = getState().form.outputDir;
    if (dir) void openPath(dir).catch((e) => log(`打开输出目录失败：${errorText(e)}`, 'warning'));
  }, [getState, log]);


  const setViewer = useCallback(
    (viewerId: string | null) => dispatch({ type: 'view', change: () => ({ viewerId }) }),
    [dispatch],
  );

  return {
    setReviewStatus,
    reviewSelected,
    toggleSelected,
    setSelection,
    selectedItems,
    sendToSingleFrame,
    toCanvas,
    openResult,
    revealResult,
    openOutputDir,
    setViewer,
    retry: () => retrySelected(runContext, selectedItems()),
  };
}
