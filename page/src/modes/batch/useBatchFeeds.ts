// What keeps the batch store current: the recent batches and the viewed run's items read at mounting, the one
// recovery of interrupted items, the core's item and log events, and the clock while a run is in progress.
import { useEffect, useRef } from 'react';
import { listen, type BatchItemEvent, type BatchRunSummary } from '../../ipc';
import { isItemInProgress } from '../../helpers/status';
import { putFirst } from '../../helpers/lists';
import { invalidatePreviewPaths } from '../../previews/loader';
import { findOfficialSpecial, normalizeBackend, visiblePrompt } from '../../tables/backends';
import { EMPTY_VIEW } from './batch-store';
import { updateFromEvent, type ItemUpdate } from './items';
import { recoverInterrupted, sidecarLine } from './run-controls';
import type { BatchCore } from './useBatchCore';

// The progress texts of the core's changes to a finished item outside of its run.
const LATER_CHANGES = new Set(['已单帧返修', '已回滚澜影版本']);

function announcedLater(event: BatchItemEvent): boolean {
  return LATER_CHANGES.has(event.progressText ?? '');
}

export function useBatchFeeds(core: BatchCore) {
  const recovery = useRef(false);
  const { state, dispatch, getState, servicesRef, settledRuns, loadRecentBatches, loadRunItems, runContext } = core;
  // ---- Mounting: recent batches, the viewed run, recovery -------------------------------------------------------

  useEffect(() => {
    let live = true;
    void loadRecentBatches().then((runs) => {
      const view = getState().view;
      const runId = view.runId ?? (!view.detached ? (runs[0]?.id ?? null) : null);
      if (live && runId) void loadRunItems(runId, runs);
    });
    return () => {
      live = false;
    };
  }, [getState, loadRecentBatches, loadRunItems]);

  useEffect(() => {
    if (recovery.current) return;
    recovery.current = true;
    void recoverInterrupted(runContext);
  }, [runContext]);

  // ---- Events ---------------------------------------------------------------------------------------------------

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
      const runId = event.batchRunId ?? null;
      // A run that has answered is read back whole; what still trickles in of its work is already in what was
      // read. A finished item announced later (a single-frame confirmation or restore) is news, and is taken.
      if (runId && settledRuns.has(runId) && (isItemInProgress(event.status) || !announcedLater(event))) return;
      const current = getState();
      const view = current.view;
      noteRecentRun(runId, event);
      const viewed = view.runId ?? adopted;
      if (view.detached && viewed !== runId) return;
      if (viewed && viewed !== runId) return;
      if (!viewed && runId) {
        adopted = runId;
        dispatch({ type: 'view', change: (v) => (v.runId ? {} : { ...EMPTY_VIEW, runId }) });
      }
      const update = updateFromEvent(event);
      if (!update) return;
      queue.push(update);
      if (!frame) frame = requestAnimationFrame(flush);
      if (!isItemInProgress(event.status)) reloadRecentSoon();
    };
    // A burst of finished items reads the recent batches once, not once per item: one read at a time, and one
    // more after it when items finished meanwhile.
    let reading = false;
    let again = false;
    const reloadRecentSoon = () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      void loadRecentBatches().finally(() => {
        reading = false;
        if (again) {
          again = false;
          reloadRecentSoon();
        }
      });
    };
    const noteRecentRun = (runId: string | null, event: BatchItemEvent) => {
      if (!runId) return;
      dispatch({
        type: 'update',
        change: (s) => {
          const known = s.recent.find((r) => r.id === runId);
          if (known) {
            const status = isItemInProgress(event.status) ? 'running' : known.status;
            const totalCount = known.totalCount || Number(event.total) || known.totalCount;
            if (status === known.status && totalCount === known.totalCount) return {};
            return { recent: s.recent.map((r) => (r === known ? { ...r, status, totalCount } : r)) };
          }
          const special = findOfficialSpecial(s.form.selectedOfficialSpecial);
          const summary: BatchRunSummary = {
            id: runId,
            inputDir: s.form.inputDir,
            outputDir: s.form.outputDir,
            prompt: visiblePrompt(s.form.prompt),
            officialSpecialId: special?.id ?? null,
            officialSpecialName: special?.name ?? null,
            backend: normalizeBackend(special?.backend ?? servicesRef.current.settings.primaryBackend),
            model: '',
            aspectRatio: s.form.aspectRatio,
            imageSize: s.form.imageSize,
            concurrency: s.form.concurrency,
            persistentMode: s.form.persistent,
            totalCount: Number(event.total) || null,
            succeededCount: 0,
            failedCount: 0,
            status: 'running',
            createdAt: new Date().toISOString(),
            completedAt: null,
            reworkedCount: 0,
            creditsCost: 0,
          };
          return { recent: putFirst(s.recent, summary) };
        },
      });
    };
    const items = listen('batch-item-event', (e) => onEvent(e.payload));
    const logs = listen('sidecar-log', (e) => {
      const line = sidecarLine(e.payload);
      if (!line) return;
      if (line.progress) {
        const progress = line.progress;
        dispatch({ type: 'view', change: () => ({ progress }) });
      }
      dispatch({ type: 'log', text: line.text, logType: line.logType, raw: line.raw, replaceProgressUpdate: line.replace });
    });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      void items.then((off) => off());
      void logs.then((off) => off());
    };
  }, [dispatch, getState, loadRecentBatches, servicesRef, settledRuns]);

  // ---- The clock ------------------------------------------------------------------------------------------------

  const anyRunning = state.running.length > 0;
  useEffect(() => {
    if (!anyRunning) return;
    const start = Date.now();
    const tick = () => {
      const s = Math.floor((Date.now() - start) / 1000);
      const clock = `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
      dispatch({ type: 'update', change: (st) => (st.clock === clock ? {} : { clock }) });
    };
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [anyRunning, dispatch]);
}
