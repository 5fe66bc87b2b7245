// The batch mode's controller: everything that talks to the core or the server on behalf of the mode's screens.
// It reads the stored settings once per mounting, saves each of them 350 ms after its last change, follows the
// core's item and log events, recovers interrupted items once, and offers the screens named actions.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import {
  errorText,
  invoke,
  listen,
  type BatchItemEvent,
  type BatchRunSummary,
  type ImageVersion,
  type ReviewStatus,
  type SendMode,
} from '../../ipc';
import { useAsk } from '../../components/AskDialog';
import { baseName, shortId } from '../../helpers/format';
import { isItemInProgress, runStatusLabel } from '../../helpers/status';
import { openPath, revealItemInDir, saveConfigValue, sendToCanvas } from '../../helpers/shell-requests';
import { putFirst } from '../../helpers/lists';
import { invalidatePreviewPaths } from '../../previews/loader';
import { serverClient } from '../../server/server-client';
import {
  applyOfficialSpecial,
  findOfficialSpecial,
  normalizeBackend,
  visiblePrompt,
} from '../../tables/backends';
import { useSendToSingleFrame } from '../shared/hand-offs';
import { useShellServices } from '../shared/shell-services';
import { EMPTY_VIEW, isRunInProgress, selectedTask, useBatchStore, type BatchState, type LogType } from './batch-store';
import { isReviewable, resultPathOf, settledCount, updateFromEvent, type BatchItemView, type ItemUpdate } from './items';
import { KeySaver } from './key-saves';
import { readRunItems } from './read-items';
import {
  activateCardVersion,
  generateAssetCards,
  importAssetTaskFile,
  loadCardVersions,
  storeCards,
} from './asset-runs';
import { assetItemsOf, bulkEditedCards, editedCard, type AssetItem } from './assets';
import {
  exportDiagnostics,
  forceStopRuns,
  recoverInterrupted,
  retrySelected,
  runAll,
  sidecarLine,
  startBatchRun,
  stopRuns,
  type RunContext,
} from './runs';
import { sendPayloads, SEND_MODES } from './send';
import {
  applyStoredValues,
  CONFIG_KEYS,
  defaultForm,
  DEFAULT_TASK_NAME,
  hasDefaultName,
  newTaskFromForm,
  reconcileForm,
  storedValues,
  type BatchForm,
  type BatchTask,
  type StoredValues,
} from './tasks';

/** Reads the sixteen keys one after the other; any failure gives nothing, so that nothing half-read is applied. */
async function readStoredValues(): Promise<StoredValues | null> {
  const values = {} as StoredValues;
  try {
    for (const key of CONFIG_KEYS) values[key] = await invoke('get_config', { key });
  } catch {
    return null;
  }
  return values;
}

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

function recentLabel(run: Pick<BatchRunSummary, 'id' | 'inputDir'>): string {
  return `${baseName(run.inputDir, '未选择目录')} · ${shortId(run.id)}`;
}

export function useBatchController() {
  const services = useShellServices();
  const { settings } = services;
  const { state, dispatch, getState } = useBatchStore();
  const servicesRef = useRef(services);
  useEffect(() => {
    servicesRef.current = services;
  });
  const { ask, confirm, prompt } = useAsk();
  const [settledRuns] = useState(() => new Set<string>());
  const recovery = useRef(false);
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


  // ---- Loading and saving the settings --------------------------------------------------------------------------

  const saver = useMemo(() => new KeySaver((key, value) => saveConfigValue(key, value)), []);

  useEffect(() => {
    let live = true;
    void readStoredValues().then((values) => {
      if (!live) return;
      const primary = servicesRef.current.settings.primaryBackend;
      if (!values) {
        // Only the defaults are on screen: a key is written once it differs from them, after a change by the user.
        saver.baseline(storedValues(defaultForm(primary), [], ''));
        dispatch({ type: 'loaded', config: null });
        return;
      }
      const config = applyStoredValues(values, primary);
      // What was read is what the store holds: only changes from here on are written.
      saver.baseline(storedValues(config.form, config.tasks, config.selectedTaskId));
      dispatch({ type: 'loaded', config });
    });
    return () => {
      live = false;
      saver.flush();
    };
  }, [dispatch, saver]);

  useEffect(() => {
    if (!state.loaded) return;
    // After a failed read the form shows only defaults: nothing is written over the stored values until the user
    // changes something.
    if (state.readFailed && !state.userTouched) return;
    saver.offer(storedValues(state.form, state.tasks, state.selectedTaskId));
  }, [saver, state.loaded, state.readFailed, state.userTouched, state.form, state.tasks, state.selectedTaskId]);

  // Default folders from the shell while the form has none.
  useEffect(() => {
    if (!state.loaded) return;
    const patch: Partial<BatchForm> = {};
    if (!state.form.inputDir && settings.defaultInputDir) patch.inputDir = settings.defaultInputDir;
    if (!state.form.outputDir && settings.defaultOutputDir) patch.outputDir = settings.defaultOutputDir;
    if (Object.keys(patch).length) dispatch({ type: 'form', patch });
  }, [dispatch, state.loaded, state.form.inputDir, state.form.outputDir, settings.defaultInputDir, settings.defaultOutputDir]);

  // The first task, once per mounting, when nothing was ever stored (never after a failed read).
  const firstTask = useRef(false);
  useEffect(() => {
    if (!state.loaded || firstTask.current) return;
    firstTask.current = true;
    if (state.readFailed || state.tasks.length > 0 || state.tasksStored) return;
    const task = newTaskFromForm(state.form, settings.primaryBackend, { name: `${DEFAULT_TASK_NAME} 1` });
    dispatch({ type: 'tasks', change: () => [task] });
    dispatch({ type: 'update', change: () => ({ selectedTaskId: task.id }) });
  }, [dispatch, state.loaded, state.readFailed, state.tasks.length, state.tasksStored, state.form, settings.primaryBackend]);

  // Selection repair: a list that is not empty always has a selected task.
  useEffect(() => {
    if (!state.loaded || state.tasks.length === 0) return;
    if (!state.tasks.some((t) => t.id === state.selectedTaskId)) {
      dispatch({ type: 'update', change: (s) => ({ selectedTaskId: s.tasks[0]?.id ?? '' }) });
    }
  }, [dispatch, state.loaded, state.tasks, state.selectedTaskId]);

  // The backend follows the shell, and the form stays valid for it.
  const selected = selectedTask(state);
  const selectedInProgress = isRunInProgress(state, selected?.batchRunId);
  useEffect(() => {
    if (!state.loaded) return;
    const next = reconcileForm(state.form, settings.primaryBackend, selected, selectedInProgress);
    if (next !== state.form) dispatch({ type: 'form', patch: next });
  }, [dispatch, state.loaded, state.form, settings.primaryBackend, selected, selectedInProgress]);

  // The mark of a task being loaded into the form lasts until the rules above have run on what was copied.
  useEffect(() => {
    if (!state.loadingTask) return;
    const timer = setTimeout(() => dispatch({ type: 'task-loaded' }), 0);
    return () => clearTimeout(timer);
  }, [dispatch, state.loadingTask]);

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
      // A run that has answered is read back whole; what still trickles in is already in what was read.
      if (runId && settledRuns.has(runId)) return;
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
  }, [dispatch, getState, loadRecentBatches, settledRuns]);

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

  // ---- Tasks ----------------------------------------------------------------------------------------------------

  const selectTask = useCallback(
    (task: BatchTask) => {
      dispatch({ type: 'select-task', task, byUser: true });
      if (task.sourceType !== 'jsonl_assets' && task.batchRunId) void loadRunItems(task.batchRunId);
    },
    [dispatch, loadRunItems],
  );

  const newTask = useCallback(() => {
    const s = getState();
    const shell = servicesRef.current.settings;
    const task = newTaskFromForm(
      { ...s.form, inputDir: shell.defaultInputDir, outputDir: shell.defaultOutputDir || s.form.outputDir },
      shell.primaryBackend,
      { name: `${DEFAULT_TASK_NAME} ${s.tasks.length + 1}`, batchRunId: null, status: 'draft' },
    );
    dispatch({ type: 'tasks', change: (tasks) => [task, ...tasks], byUser: true });
    selectTask(task);
  }, [dispatch, getState, selectTask]);

  const deleteTask = useCallback(
    async (task: BatchTask) => {
      if (isRunInProgress(getState(), task.batchRunId)) {
        log('运行中的澜影任务不能删除，请等待完成后再删除', 'warning');
        return;
      }
      if (!(await confirm(`确定删除澜影任务「${task.name}」吗？历史生成文件不会被删除。`))) return;
      const s = getState();
      const position = s.tasks.findIndex((t) => t.id === task.id);
      const rest = s.tasks.filter((t) => t.id !== task.id);
      dispatch({ type: 'tasks', change: (tasks) => tasks.filter((t) => t.id !== task.id), byUser: true });
      if (s.selectedTaskId === task.id) {
        const next = rest[Math.min(position, rest.length - 1)];
        if (next) selectTask(next);
        else {
          dispatch({ type: 'update', change: () => ({ selectedTaskId: '' }) });
          dispatch({ type: 'view', change: () => ({ ...EMPTY_VIEW, detached: true }) });
        }
      }
      log(`已删除澜影任务：${task.name}`, 'info');
    },
    [confirm, dispatch, getState, log, selectTask],
  );

  const setForm = useCallback((patch: Partial<BatchForm>) => dispatch({ type: 'form', patch, byUser: true }), [dispatch]);

  const setPaths = useCallback(
    (inputDir: string, outputDir: string) => {
      dispatch({ type: 'form', patch: { inputDir, outputDir }, byUser: true });
      dispatch({
        type: 'tasks',
        change: (tasks, s) =>
          tasks.map((t) =>
            t.id !== s.selectedTaskId
              ? t
              : { ...t, inputDir, outputDir, name: hasDefaultName(t) && inputDir ? baseName(inputDir, t.name) : t.name },
          ),
        byUser: true,
      });
      log('澜影任务路径已更新', 'success');
    },
    [dispatch, log],
  );

  const chooseSpecial = useCallback(
    (id: string) => {
      const special = findOfficialSpecial(id);
      const form = getState().form;
      if (!special) {
        setForm({ selectedOfficialSpecial: '', prompt: visiblePrompt(form.prompt) });
        log('已取消官方特调', 'info');
        return;
      }
      const choice = applyOfficialSpecial(special, {
        backend: form.backend,
        variant: form.modelVariant,
        ratio: form.aspectRatio,
        size: form.imageSize,
      });
      setForm({
        selectedOfficialSpecial: special.id,
        selectedPreset: '',
        backend: choice.backend,
        modelVariant: choice.variant,
        aspectRatio: choice.ratio,
        imageSize: choice.size,
      });
      if (special.backend) log(`${special.name} 已固定使用默认生图后端`, 'info');
      log(`已启用官方特调: ${special.name}`, 'info');
    },
    [getState, log, setForm],
  );

  const savePreset = useCallback(async () => {
    if (getState().form.selectedOfficialSpecial) {
      log('官方特调为系统内置，不需要保存为快捷预设', 'warning');
      return;
    }
    const name = (await prompt('请输入预设名称：'))?.trim();
    if (!name) return;
    const f = getState().form;
    setForm({
      presets: { ...f.presets, [name]: { prompt: f.prompt, aspect_ratio: f.aspectRatio, size: f.imageSize, model_variant: f.modelVariant } },
      selectedPreset: name,
    });
    log(`预设 '${name}' 已保存`, 'success');
  }, [getState, log, prompt, setForm]);

  const choosePreset = useCallback(
    (name: string) => {
      const preset = getState().form.presets[name];
      if (!preset) {
        setForm({ selectedPreset: name, selectedOfficialSpecial: '' });
        return;
      }
      setForm({
        selectedPreset: name,
        selectedOfficialSpecial: '',
        prompt: visiblePrompt(preset.prompt),
        aspectRatio: preset.aspect_ratio || getState().form.aspectRatio,
        ...(preset.size ? { imageSize: preset.size } : {}),
        ...(preset.model_variant ? { modelVariant: preset.model_variant } : {}),
      });
      log(`已加载预设: ${name}`, 'info');
    },
    [getState, log, setForm],
  );

  const deletePreset = useCallback(async () => {
    const name = getState().form.selectedPreset;
    if (!name) return;
    if (!(await confirm(`确定删除预设 '${name}'？`))) return;
    const rest = { ...getState().form.presets };
    delete rest[name];
    setForm({ presets: rest, selectedPreset: '' });
    log(`预设 '${name}' 已删除`, 'warning');
  }, [confirm, getState, log, setForm]);

  // ---- Recent batches -------------------------------------------------------------------------------------------

  const openRecentBatch = useCallback(
    (run: BatchRunSummary) => {
      const s = getState();
      const existing = s.tasks.find((t) => t.batchRunId === run.id);
      if (existing) return selectTask(existing);
      const special = findOfficialSpecial(run.officialSpecialId);
      const task = newTaskFromForm(s.form, normalizeBackend(special?.backend ?? run.backend ?? s.form.backend), {
        id: `history-${run.id}`,
        name: recentLabel(run),
        inputDir: run.inputDir,
        outputDir: run.outputDir,
        prompt: visiblePrompt(run.prompt),
        selectedOfficialSpecial: special?.id ?? '',
        modelVariant: s.form.modelVariant,
        aspectRatio: run.aspectRatio || s.form.aspectRatio,
        imageSize: run.imageSize || s.form.imageSize,
        concurrency: run.concurrency || s.form.concurrency || 1,
        persistent: run.persistentMode,
        batchRunId: run.id,
        status: run.status === 'failed' ? 'failed' : 'completed',
        createdAt: run.createdAt ?? new Date().toISOString(),
      });
      dispatch({ type: 'tasks', change: (tasks) => putFirst(tasks, task), byUser: true });
      selectTask(task);
    },
    [dispatch, getState, selectTask],
  );

  const deleteRecentBatch = useCallback(
    async (run: BatchRunSummary) => {
      if (isRunInProgress(getState(), run.id)) {
        log('运行中的最近批次不能删除，请等待完成后再删除', 'warning');
        return;
      }
      const label = recentLabel(run);
      if (
        !(await confirm(
          `确定删除最近批次「${label}」吗？生成图片文件不会被删除；来自该批次的单帧返修任务会保留为普通历史任务。`,
        ))
      ) {
        return;
      }
      try {
        await invoke('delete_batch_run', { id: run.id });
      } catch (e) {
        log(`删除最近批次失败：${errorText(e)}`, 'warning');
        return;
      }
      const before = getState();
      const tasks = before.tasks
        .filter((t) => t.id !== `history-${run.id}`)
        .map((t): BatchTask => (t.batchRunId === run.id ? { ...t, batchRunId: null, status: 'draft' } : t));
      dispatch({ type: 'tasks', change: () => tasks, byUser: true });
      dispatch({ type: 'update', change: (s) => ({ recent: s.recent.filter((r) => r.id !== run.id) }) });
      const wasSelected = before.tasks.find((t) => t.id === before.selectedTaskId);
      const nowSelected = tasks.find((t) => t.id === before.selectedTaskId);
      if (nowSelected && !nowSelected.batchRunId && wasSelected?.batchRunId === run.id) selectTask(nowSelected);
      else if (!nowSelected && wasSelected) {
        if (tasks[0]) selectTask(tasks[0]);
        else {
          dispatch({ type: 'update', change: () => ({ selectedTaskId: '' }) });
          dispatch({ type: 'view', change: () => ({ ...EMPTY_VIEW, detached: true }) });
        }
      } else if (before.view.runId === run.id) dispatch({ type: 'view', change: () => ({ ...EMPTY_VIEW, detached: true }) });
      log(`已删除最近批次：${label}`, 'warning');
    },
    [confirm, dispatch, getState, log, selectTask],
  );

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

  // ---- Asset tasks ----------------------------------------------------------------------------------------------

  const generateCards = useCallback(
    (cardIds?: readonly string[]) => void generateAssetCards(runContext, undefined, cardIds),
    [runContext],
  );

  const editCard = useCallback(
    (taskId: string, cardId: string, changes: Partial<AssetItem>) => {
      const task = getState().tasks.find((t) => t.id === taskId);
      if (!task) return;
      storeCards(
        runContext,
        taskId,
        assetItemsOf(task).map((c) => (c.id === cardId ? editedCard(c, changes) : c)),
      );
    },
    [getState, runContext],
  );

  const bulkEdit = useCallback(
    (taskId: string, values: { model: string; quality: string; aspectRatio: string }) => {
      const task = getState().tasks.find((t) => t.id === taskId);
      if (!task) return;
      const { cards, changed } = bulkEditedCards(assetItemsOf(task), values);
      if (changed === 0) {
        log('批量参数没有变化，已保留现有生成结果', 'info');
        return;
      }
      storeCards(runContext, taskId, cards, new Set(cards.map((c) => c.id)));
      log(`批量修改参数：${changed} 张卡片`, 'success');
    },
    [getState, log, runContext],
  );

  const addReferences = useCallback(
    async (taskId: string, card: AssetItem) => {
      try {
        const paths = await invoke('select_image_files');
        const references = [...new Set([...card.references, ...(paths ?? [])])];
        if (references.length !== card.references.length) editCard(taskId, card.id, { references });
      } catch (e) {
        log(`添加参考图失败：${errorText(e)}`, 'error');
      }
    },
    [editCard, log],
  );

  const setViewer = useCallback(
    (viewerId: string | null) => dispatch({ type: 'view', change: () => ({ viewerId }) }),
    [dispatch],
  );

  return {
    state,
    dispatch,
    ask,
    selected,
    selectedInProgress,
    log,
    selectTask,
    newTask,
    deleteTask,
    setForm,
    setPaths,
    chooseSpecial,
    savePreset,
    choosePreset,
    deletePreset,
    openRecentBatch,
    deleteRecentBatch,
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
    start: (task?: BatchTask) => void startBatchRun(runContext, task),
    runAll: () => runAll(runContext),
    retry: () => retrySelected(runContext, selectedItems()),
    stop: () => void stopRuns(runContext),
    forceStop: () => void forceStopRuns(runContext),
    diagnostics: () => void exportDiagnostics(runContext),
    importAssets: () => void importAssetTaskFile(runContext),
    generateCards,
    editCard,
    bulkEdit,
    addReferences,
    activateVersion: (task: BatchTask, card: AssetItem, version: ImageVersion) =>
      void activateCardVersion(runContext, task, card, version),
    loadVersions: (task: BatchTask, card: AssetItem) => void loadCardVersions(runContext, task, card),
    runContext,
  };
}

export type BatchController = ReturnType<typeof useBatchController>;

export type { BatchState };
