// What the task list, the settings dock and the toolbar ask of the controller: the folder tasks, the form and its
// presets, the recent batches, and starting, stopping and diagnosing runs.
import { useCallback } from 'react';
import { errorText, invoke, type BatchRunSummary } from '../../ipc';
import { baseName, shortId } from '../../helpers/format';
import { putFirst } from '../../helpers/lists';
import { applyOfficialSpecial, findOfficialSpecial, normalizeBackend, visiblePrompt } from '../../tables/backends';
import { EMPTY_VIEW, isRunInProgress } from './batch-store';
import { startBatchRun } from './runs';
import { exportDiagnostics, forceStopRuns, runAll, stopRuns } from './run-controls';
import { DEFAULT_TASK_NAME, hasDefaultName, newTaskFromForm, type BatchForm, type BatchTask } from './tasks';
import type { BatchCore } from './useBatchCore';

function recentLabel(run: Pick<BatchRunSummary, 'id' | 'inputDir'>): string {
  return `${baseName(run.inputDir, '未选择目录')} · ${shortId(run.id)}`;
}

export function useTaskActions(core: BatchCore) {
  const { dispatch, getState, servicesRef, confirm, prompt, log, loadRunItems, runContext } = core;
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
  }, [dispatch, getState, selectTask, servicesRef]);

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

  return {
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
    start: (task?: BatchTask) => void startBatchRun(runContext, task),
    runAll: () => runAll(runContext),
    stop: () => void stopRuns(runContext),
    forceStop: () => void forceStopRuns(runContext),
    diagnostics: () => void exportDiagnostics(runContext),
  };
}
