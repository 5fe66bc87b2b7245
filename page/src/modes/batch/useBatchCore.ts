// The batch controller's core: the store, the shell's services as they are now, the questions, the log, and the
// reading of runs and their items that every part of the controller uses. The run context it makes is what the
// run operations (./runs.ts, ./asset-runs.ts) work through; it reads the store with getState(), never a copy.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { errorText, invoke, type BatchRunSummary } from '../../ipc';
import { useAsk } from '../../components/AskDialog';
import { runStatusLabel } from '../../helpers/status';
import { serverClient } from '../../server/server-client';
import { visiblePrompt } from '../../tables/backends';
import { useSendToSingleFrame } from '../shared/hand-offs';
import { useShellServices } from '../shared/shell-services';
import { isRunInProgress, selectedTask, useBatchStore, type LogType } from './batch-store';
import { settledCount } from './items';
import { readRunItems } from './read-items';
import { generateAssetCards } from './asset-runs';
import type { RunContext } from './runs';

function sameRuns(a: readonly BatchRunSummary[], b: readonly BatchRunSummary[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i] as unknown as Record<string, unknown>;
    const y = b[i] as unknown as Record<string, unknown>;
    const keys = Object.keys(y);
    if (keys.length !== Object.keys(x).length || keys.some((k) => x[k] !== y[k])) return false;
  }
  return true;
}

export function useBatchCore() {
  const services = useShellServices();
  const { settings } = services;
  const { state, dispatch, getState } = useBatchStore();
  const servicesRef = useRef(services);
  useEffect(() => {
    servicesRef.current = services;
  });
  const { ask, confirm, prompt } = useAsk();
  const [settledRuns] = useState(() => new Set<string>());
  const sendTasks = useSendToSingleFrame();

  const log = useCallback((text: string, logType: LogType) => dispatch({ type: 'log', text, logType }), [dispatch]);

  // ---- Runs and their items -------------------------------------------------------------------------------------

  const loadRunItems = useCallback(
    async (runId: string, runs?: readonly BatchRunSummary[]) => {
      try {
        // The list just read, else the store's: the store shows a list read a moment ago only after its next
        // render, and a run that has just ended must be counted from what the core holds now.
        const run = (runs ?? getState().recent).find((r) => r.id === runId);
        const items = await readRunItems(runId, run, isRunInProgress(getState(), runId));
        const total = run?.totalCount || items.order.length;
        // Drawn in the same task as the reply: left to the scheduler, the render of a large run waits behind the
        // frame that the long reply held back, a wait as long as the render itself.
        flushSync(() =>
          dispatch({
          type: 'view',
          change: (view) =>
            view.runId !== runId && view.runId !== null
              ? {}
              : {
                  runId,
                  items,
                  selection: new Set(),
                  viewerId: null,
                  progress: { current: settledCount(items), total },
                  statusLine: run ? `${runStatusLabel(run.status)} ${run.succeededCount ?? 0}/${total}` : '已加载历史任务',
                },
          }),
        );
      } catch (e) {
        log(`加载澜影任务明细失败：${errorText(e)}`, 'warning');
      }
    },
    [dispatch, getState, log],
  );

  const loadRecentBatches = useCallback(async () => {
    try {
      const runs = (await invoke('get_batch_runs', { limit: 80 })).map((r) => ({ ...r, prompt: visiblePrompt(r.prompt) }));
      // Reads during a run mostly find nothing changed: the list then keeps its identity and nothing re-renders.
      dispatch({ type: 'update', change: (st) => (sameRuns(st.recent, runs) ? {} : { recent: runs }) });
      const view = getState().view;
      if (!view.runId && !view.detached && runs[0]) {
        dispatch({ type: 'view', change: (v) => (!v.runId && !v.detached ? { runId: runs[0].id } : {}) });
      }
      return runs;
    } catch (e) {
      log(`加载澜影任务失败：${errorText(e)}`, 'warning');
      dispatch({ type: 'update', change: () => ({ recent: [] }) });
      return [];
    }
  }, [dispatch, getState, log]);

  const runContext = useMemo<RunContext>(() => {
    const ctx: RunContext = {
      getState,
      dispatch: (action) => {
        dispatch(action);
      },
      shell: () => {
        const s = servicesRef.current;
        return {
          credits: s.credits,
          primaryBackend: s.settings.primaryBackend,
          moveProcessedInputs: s.settings.moveProcessedInputs,
          refreshCredits: s.refreshCredits,
          openRecharge: s.openRecharge,
        };
      },
      server: serverClient,
      invoke,
      loadRecentBatches,
      loadRunItems,
      settledRuns,
      confirm,
      generateAssets: (task) => void generateAssetCards(ctx, task),
    };
    return ctx;
  }, [getState, loadRecentBatches, loadRunItems, settledRuns, confirm, dispatch]);



  const selected = selectedTask(state);
  const selectedInProgress = isRunInProgress(state, selected?.batchRunId);
  return {
    state,
    dispatch,
    getState,
    settings,
    servicesRef,
    ask,
    confirm,
    prompt,
    settledRuns,
    sendTasks,
    log,
    loadRunItems,
    loadRecentBatches,
    runContext,
    selected,
    selectedInProgress,
  };
}

export type BatchCore = ReturnType<typeof useBatchCore>;
