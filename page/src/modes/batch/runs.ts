// Batch runs from the page: the checks before a run, the count and the quote, the configuration handed to the
// core, the follow-up when the core answers (the task then reads as its run stands), in-place retries. Run
// all, stops, recovery and the log's lines from the core's events: `run-controls.ts`.
//
// Inside the window a command's reply and its events may arrive in either order, so the final counts and texts
// of a run come from its reply and from reading the run back afterwards, never from the events seen so far.
import { errorText, invoke as coreInvoke, type BatchRunSummary, type ProcessConfig } from '../../ipc';
import { formatCredits, makeId } from '../../helpers/format';
import { isInsufficientCredits, isItemInProgress, isItemSucceeded } from '../../helpers/status';
import { putFirst } from '../../helpers/lists';
import {
  backendLabel,
  buildModelId,
  findOfficialSpecial,
  isPipelineSpecial,
  isRefineSpecial,
  normalizeBackend,
  officialSpecialConflict,
  visiblePrompt,
} from '../../tables/backends';
import { EMPTY_VIEW, selectedTask, type BatchAction, type BatchState, type LogType } from './batch-store';
import { EMPTY_ITEMS, type BatchItemView } from './items';
import { newTaskFromForm, normalizeBatchTask, type BatchTask } from './tasks';
import { pageErrorWording } from './wording';

export interface RunServer {
  getServer(): string;
  getToken(): string | null;
  quoteGenerateCost(
    imageCount: number,
    backend?: string | null,
    model?: string | null,
    officialSpecialId?: string | null,
  ): Promise<{ total_cost?: unknown }>;
  refundGenerateTask(taskId: string): Promise<unknown>;
}

export interface RunShell {
  credits: number | null;
  primaryBackend: string;
  moveProcessedInputs: boolean;
  refreshCredits(): void;
  openRecharge(): void;
}

export interface RunContext {
  getState(): BatchState;
  dispatch(action: BatchAction): void;
  shell(): RunShell;
  server: RunServer;
  invoke: typeof coreInvoke;
  loadRecentBatches(): Promise<BatchRunSummary[]>;
  /** `runs`: the recent batches just read, when the caller has them (the store may not show them yet). */
  loadRunItems(runId: string, runs?: readonly BatchRunSummary[]): Promise<void>;
  /** Runs whose `start_processing` has answered: their late item events are already in what is read back. */
  settledRuns: Set<string>;
  confirm(text: string): Promise<boolean>;
  /** An asset task's "run" generates its cards. */
  generateAssets?(task: BatchTask): void;
}

function log(ctx: RunContext, text: string, logType: LogType) {
  ctx.dispatch({ type: 'log', text, logType });
}

function setStatusLine(ctx: RunContext, text: string, onlyForRun?: string) {
  ctx.dispatch({
    type: 'view',
    change: (view) => (onlyForRun === undefined || view.runId === onlyForRun ? { statusLine: text } : {}),
  });
}

/** A failure before or of a run: worded, and the recharge dialog for too few credits. */
function reportFailure(ctx: RunContext, error: unknown) {
  const text = errorText(error);
  log(ctx, pageErrorWording(text), 'error');
  if (isInsufficientCredits(text)) ctx.shell().openRecharge();
}

export interface RunSettings {
  task: BatchTask;
  backend: string;
  model: string;
  generationPrompt: string;
  refine: boolean;
}

/** The settings a run uses: the live form for the selected task, else the task's own; the shell's backend. */
export function runSettings(state: BatchState, task: BatchTask, retry: boolean, primaryBackend: string): BatchTask {
  const live = !retry && task.id === state.selectedTaskId;
  const f = state.form;
  const source: BatchTask = live
    ? {
        ...task,
        inputDir: f.inputDir,
        outputDir: f.outputDir,
        prompt: f.prompt,
        selectedOfficialSpecial: f.selectedOfficialSpecial,
        modelVariant: f.modelVariant,
        aspectRatio: f.aspectRatio,
        imageSize: f.imageSize,
        marlixPreviewQuality: f.marlixPreviewQuality,
        marlixPreviewModeration: f.marlixPreviewModeration,
        concurrency: f.concurrency,
        persistent: f.persistent,
      }
    : task;
  const special = findOfficialSpecial(source.selectedOfficialSpecial);
  return normalizeBatchTask({ ...source, backend: normalizeBackend(special?.backend ?? primaryBackend) });
}

export interface ConfigInput {
  task: BatchTask;
  runId: string;
  traceId: string;
  retryItems: readonly BatchItemView[] | null;
  moveProcessedInputs: boolean;
  cloudServer: string;
  token: string | null;
}

/** What `start_processing` receives for a run of a (normalised) task, or for an in-place retry of its items. */
export function processConfig(input: ConfigInput): ProcessConfig {
  const { task, retryItems } = input;
  const special = findOfficialSpecial(task.selectedOfficialSpecial);
  const prompt = visiblePrompt(task.prompt);
  const preview = task.backend === 'marlix_preview';
  const withOriginal = retryItems?.filter((item) => !!item.originalPath) ?? null;
  return {
    backend: task.backend,
    base_url: '',
    api_key: '',
    model: buildModelId(task.backend, task.modelVariant, task.aspectRatio, task.imageSize),
    input_dir: task.inputDir,
    batch_run_id: input.runId,
    input_paths: withOriginal ? withOriginal.map((item) => item.originalPath) : null,
    input_items: retryItems
      ? retryItems.map((item) => ({
          path: item.originalPath,
          input_image_url: item.inputImageUrl ?? null,
          item_id: item.id,
          item_index: item.index,
          total_count: item.total,
          retry_count: item.retryCount + 1,
        }))
      : null,
    output_dir: task.outputDir,
    prompt,
    generation_prompt: special ? special.prompt : prompt,
    aspect_ratio: task.aspectRatio,
    image_size: task.imageSize,
    quality: preview ? task.marlixPreviewQuality : null,
    moderation: preview ? task.marlixPreviewModeration : null,
    official_special_id: special?.id ?? null,
    official_special_name: special?.name ?? null,
    is_refine_mode: isRefineSpecial(special),
    concurrency: task.concurrency,
    persistent_mode: task.persistent,
    move_processed_inputs: input.moveProcessedInputs,
    cloud_server: input.cloudServer,
    token: input.token ?? '',
    trace_id: input.traceId,
  };
}

/** Starts a run of a task, or with items an in-place retry of them. Answers once the run was handed to the core. */
export async function startBatchRun(ctx: RunContext, given?: BatchTask, items?: readonly BatchItemView[]) {
  const retry = !!items?.length;
  const state = ctx.getState();
  const shell = ctx.shell();
  const chosen = given ?? selectedTask(state) ?? newTaskFromForm(state.form, shell.primaryBackend);
  if (!retry && chosen.sourceType === 'jsonl_assets') {
    ctx.generateAssets?.(chosen);
    return;
  }
  const task = runSettings(state, chosen, retry, shell.primaryBackend);
  const retryItems = retry ? items : null;
  let runId = '';
  if (retryItems) {
    runId = retryItems[0].batchRunId;
    if (!runId) return log(ctx, '当前批次信息不完整，不能执行原位重试', 'warning');
    if (retryItems.some((item) => item.batchRunId !== runId)) {
      return log(ctx, '当前选择包含多个批次，不能一起重试', 'warning');
    }
  }
  if (!task.outputDir || (!retry && !task.inputDir)) return log(ctx, '请先设置输入和输出文件夹', 'error');
  const special = findOfficialSpecial(task.selectedOfficialSpecial);
  const conflict = special && officialSpecialConflict(special, task.backend);
  if (conflict) return log(ctx, conflict, 'error');
  const generationPrompt = special ? special.prompt : visiblePrompt(task.prompt);
  if (!generationPrompt.trim()) return log(ctx, '请填写 Prompt 提示词或选择官方特调', 'error');
  const word = isRefineSpecial(special) ? '精修' : '处理';

  if (!retry) ctx.dispatch({ type: 'clear-log' });
  const model = buildModelId(task.backend, task.modelVariant, task.aspectRatio, task.imageSize);
  log(ctx, isPipelineSpecial(special) ? '已应用服装精修Pro方案，正在准备精修任务' : `使用后端：${backendLabel(task.backend)}`, 'info');
  if (special) log(ctx, `已启用官方特调：${special.name}`, 'info');

  let count: number;
  try {
    count = retryItems
      ? retryItems.filter((item) => !!item.originalPath).length
      : Number(await ctx.invoke('count_images', { dir: task.inputDir })) || 0;
  } catch (e) {
    reportFailure(ctx, e);
    setStatusLine(ctx, '出错');
    return;
  }

  const found = retry ? `已选择 ${count} 张图片，开始批量重试${word}` : `发现 ${count} 张图片，开始批量${word}`;
  try {
    const quote = await ctx.server.quoteGenerateCost(count, task.backend, model, special?.id ?? null);
    log(ctx, found, 'info');
    const cost = Number(quote?.total_cost);
    const credits = ctx.shell().credits;
    if (typeof credits === 'number' && Number.isFinite(cost) && credits < cost) {
      log(
        ctx,
        `警告：当前积分 (${formatCredits(credits)}) 可能不足以处理所有图片 (需要 ${formatCredits(cost)})，系统将在余额耗尽时自动停止。`,
        'warning',
      );
    }
  } catch {
    // A run without a quote still goes ahead; the core bills what it generates.
    log(ctx, found, 'info');
  }

  ctx.dispatch({ type: 'view', change: () => ({ progress: { current: 0, total: count } }) });
  log(ctx, `当前并发：${task.concurrency}`, 'info');
  if (!runId) runId = makeId('vorel');
  const traceId = makeId(retry ? 'vorel-retry' : 'vorel-run');
  log(ctx, `诊断追踪：${traceId}`, 'info');

  if (!retry) {
    const running: BatchTask = { ...task, name: chosen.name, status: 'running', batchRunId: runId };
    ctx.dispatch({
      type: 'tasks',
      change: (tasks) =>
        tasks.some((t) => t.id === running.id)
          ? tasks.map((t) => (t.id === running.id ? { ...t, ...pickRunFields(running) } : t))
          : [running, ...tasks],
    });
    ctx.dispatch({ type: 'update', change: () => ({ selectedTaskId: running.id }) });
  }
  ctx.dispatch({ type: 'run-started', runId });
  setStatusLine(ctx, retry ? '重试中' : '处理中');

  if (retryItems) {
    const chosenIds = new Set(retryItems.map((item) => item.id));
    ctx.dispatch({
      type: 'view',
      change: (view) => {
        const byId = new Map(view.items.byId);
        for (const item of retryItems) {
          const old = byId.get(item.id) ?? item;
          byId.set(item.id, { ...old, status: 'retrying', progressText: '等待重试', errorMessage: '', retryCount: old.retryCount + 1 });
        }
        const selection = new Set([...view.selection].filter((id) => !chosenIds.has(id)));
        return { items: { byId, order: view.items.order }, selection, viewerId: null };
      },
    });
  } else {
    const summary: BatchRunSummary = {
      id: runId,
      inputDir: task.inputDir,
      outputDir: task.outputDir,
      prompt: visiblePrompt(task.prompt),
      officialSpecialId: special?.id ?? null,
      officialSpecialName: special?.name ?? null,
      backend: task.backend,
      model,
      aspectRatio: task.aspectRatio,
      imageSize: task.imageSize,
      concurrency: task.concurrency,
      persistentMode: task.persistent,
      totalCount: count,
      succeededCount: 0,
      failedCount: 0,
      status: 'running',
      createdAt: new Date().toISOString(),
      completedAt: null,
      reworkedCount: 0,
      creditsCost: 0,
    };
    ctx.dispatch({ type: 'update', change: (s) => ({ recent: putFirst(s.recent, summary) }) });
    ctx.dispatch({
      type: 'view',
      change: (view) => ({
        ...EMPTY_VIEW,
        runId,
        items: EMPTY_ITEMS,
        progress: view.progress,
        statusLine: view.statusLine,
      }),
    });
  }

  ctx.settledRuns.delete(runId);
  const config = processConfig({
    task,
    runId,
    traceId,
    retryItems,
    moveProcessedInputs: shell.moveProcessedInputs,
    cloudServer: ctx.server.getServer(),
    token: ctx.server.getToken(),
  });
  void followRun(ctx, config, { retry, count, runId, taskId: task.id });
}

function pickRunFields(task: BatchTask): Partial<BatchTask> {
  return {
    status: task.status,
    batchRunId: task.batchRunId,
    backend: task.backend,
    modelVariant: task.modelVariant,
    aspectRatio: task.aspectRatio,
    imageSize: task.imageSize,
    marlixPreviewQuality: task.marlixPreviewQuality,
    marlixPreviewModeration: task.marlixPreviewModeration,
  };
}

interface RunFacts {
  retry: boolean;
  count: number;
  runId: string;
  taskId: string;
}

async function followRun(ctx: RunContext, config: ProcessConfig, facts: RunFacts) {
  const { retry, count, runId, taskId } = facts;
  const setTaskStatus = (status: BatchTask['status']) =>
    ctx.dispatch({ type: 'tasks', change: (tasks) => tasks.map((t) => (t.id === taskId ? { ...t, status } : t)) });
  let startFailed = false;
  try {
    const outcome = await ctx.invoke('start_processing', { config });
    const succeeded = Number(outcome?.succeeded) || 0;
    const failed = Number(outcome?.failed) || 0;
    ctx.settledRuns.add(runId);
    log(ctx, `${retry ? '重试完成！' : '处理完成！'}成功 ${succeeded}，失败 ${failed}`, failed > 0 ? 'warning' : 'success');
    setStatusLine(ctx, `${retry ? '重试完成' : '完成'} ${succeeded}/${count}`, runId);
    if (!retry) setTaskStatus(failed > 0 ? 'failed' : 'completed');
  } catch (e) {
    ctx.settledRuns.add(runId);
    reportFailure(ctx, e);
    startFailed = true;
    if (!retry) setTaskStatus('failed');
  }
  ctx.dispatch({ type: 'run-ended', runId });
  ctx.shell().refreshCredits();
  const runs = await ctx.loadRecentBatches();
  // The task reads as its run now stands, retries and stops included: the run's row counts all of its items.
  const run = runs.find((r) => r.id === runId);
  const fromRun = !startFailed && run ? taskStatusOfRun(run) : null;
  if (fromRun) {
    ctx.dispatch({
      type: 'tasks',
      change: (tasks) => tasks.map((t) => (t.batchRunId === runId && t.status !== fromRun ? { ...t, status: fromRun } : t)),
    });
  }
  if (ctx.getState().view.runId === runId) await ctx.loadRunItems(runId, runs);
  // The failure stays on the status line: a run the core never recorded reads back as a history without items.
  if (startFailed) setStatusLine(ctx, '出错', runId);
}

/** What a task whose run has ended reads: stopped, failed when any item failed, else completed. */
export function taskStatusOfRun(run: Pick<BatchRunSummary, 'status' | 'failedCount'>): BatchTask['status'] | null {
  if (run.status === 'cancelled') return 'stopped';
  if (run.status === 'failed' || (Number(run.failedCount) || 0) > 0) return 'failed';
  if (isItemSucceeded(run.status)) return 'completed';
  return null;
}

/** The selected cards a retry takes: not asset cards, not active, with something to send again. */
export function retryableItems(items: readonly BatchItemView[]): BatchItemView[] {
  return items.filter((item) => !item.asset && !isItemInProgress(item.status) && (!!item.inputImageUrl || !!item.originalPath));
}

export function retrySelected(ctx: RunContext, selected: readonly BatchItemView[]) {
  const items = retryableItems(selected);
  if (items.length === 0) return log(ctx, '请先选择需要重试的图片', 'warning');
  void startBatchRun(ctx, undefined, items);
}
