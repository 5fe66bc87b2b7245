// Runs of single-frame tasks from the page: the cards of a click, one run per card (a price quote, then the
// core's run), the runs of a click together, and "全部运行" over the task list with a bounded number of workers.
// Every run reads the latest state from the store and hands each change to it as one action.
import { errorText, invoke } from '../../ipc';
import { formatCredits, makeId } from '../../helpers/format';
import { isInsufficientCredits } from '../../helpers/status';
import { findOfficialSpecial, isRefineSpecial, normalizeBackend, officialSpecialConflict } from '../../tables/backends';
import {
  applyOfficialSpecial,
  buildTaskInput,
  isRunnable,
  MAX_GENERATION_COUNT,
  normalizeTask,
  type Candidate,
  type Task,
} from './model';
import { snapshotParams } from './candidates';
import { taskTitle } from './labels';
import { isRunning, logEntry, type CardEnd, type LogType, type RunCard, type Store } from './state';

/** How long a price quote may hold a run: the quote is information only. */
export const QUOTE_WAIT_MS = 10_000;
export const QUOTE_TIMEOUT_TEXT = '报价请求超时';

export interface RunDeps {
  store: Store;
  primaryBackend: () => string;
  server: () => string;
  token: () => string;
  quote: (imageCount: number, backend: string, model: string, specialId?: string | null) => Promise<{ total_cost?: unknown }>;
  onBalanceChanged: () => void;
  onRecharge: () => void;
  now?: () => number;
}

const now = (deps: RunDeps) => (deps.now ? deps.now() : Date.now());

function log(deps: RunDeps, taskId: string, text: string, type: LogType = 'info', traceId?: string, step?: string) {
  deps.store.dispatch(logEntry(taskId, text, type, now(deps), traceId, step));
}

function status(deps: RunDeps, text: string) {
  deps.store.dispatch({ type: 'status', text });
}

export function addRunCards(deps: RunDeps, task: Task, n: number): RunCard[] {
  const at = now(deps);
  const params = snapshotParams(task);
  const cards: RunCard[] = Array.from({ length: n }, (_, slotIndex) => ({
    id: makeId(`${task.id}-pending`),
    expectedCandidateId: makeId(`${task.id}-candidate`),
    taskId: task.id,
    slotIndex,
    status: 'queued',
    message: '等待生成',
    params,
    createdAt: at + slotIndex,
    updatedAt: at,
  }));
  deps.store.dispatch({ type: 'add-cards', taskId: task.id, cards });
  return cards;
}

type QuoteOutcome = { ok: true; cost: unknown } | { ok: false; text: string } | { stopped: true };

/** The quote, or its failure, or the time limit, or a stop mark of the task: whichever comes first. */
function awaitQuote(deps: RunDeps, taskId: string, asked: Promise<{ total_cost?: unknown }>): Promise<QuoteOutcome> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (outcome: QuoteOutcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      unsubscribe();
      resolve(outcome);
    };
    const timer = setTimeout(() => finish({ ok: false, text: QUOTE_TIMEOUT_TEXT }), QUOTE_WAIT_MS);
    const unsubscribe = deps.store.subscribe(() => {
      if (deps.store.getState().stopMarks[taskId]) finish({ stopped: true });
    });
    if (deps.store.getState().stopMarks[taskId]) finish({ stopped: true });
    asked.then(
      (reply) => finish({ ok: true, cost: reply?.total_cost }),
      (e) => finish({ ok: false, text: errorText(e) }),
    );
  });
}

/** The candidate a run produced: the card's own id first, else the first one that was not there before. */
function chooseCandidate(reply: Task, before: Set<string>, card?: RunCard): Candidate | null {
  const list = reply.candidates;
  return (
    (card && list.find((c) => c.id === card.expectedCandidateId)) ||
    list.find((c) => !before.has(c.id)) ||
    list[0] ||
    null
  );
}

export async function runOnce(
  deps: RunDeps,
  task: Task,
  quiet: boolean,
  card?: RunCard,
  force = false,
): Promise<Task | null> {
  return (await runOne(deps, task, quiet, card, force)).result;
}

/** A run's result, and whether it made a candidate: a run skipped by a stop mark has a result but made none. */
interface RunOutcome {
  result: Task | null;
  succeeded: boolean;
}

async function runOne(deps: RunDeps, task: Task, quiet: boolean, card?: RunCard, force = false): Promise<RunOutcome> {
  const { store } = deps;
  // A card whose run never starts ends at once, so that no card waits for an answer that never comes.
  const skipCard = (message: string) =>
    card && store.dispatch({ type: 'card-ended', taskId: task.id, at: now(deps), end: { cardId: card.id, status: 'failed', message, candidate: null } });
  if (!force && isRunning(store.getState(), task.id)) {
    skipCard('任务已在生成中，本次未提交');
    return { result: null, succeeded: false };
  }
  const special = findOfficialSpecial(task.officialSpecialId);
  const backend = normalizeBackend(special?.backend ?? deps.primaryBackend());
  const prepared = normalizeTask(applyOfficialSpecial({ ...task, backend }));
  const preparedSpecial = findOfficialSpecial(prepared.officialSpecialId);
  const conflict = preparedSpecial && officialSpecialConflict(preparedSpecial, prepared.backend);
  if (conflict) {
    log(deps, task.id, conflict, 'error');
    skipCard(conflict);
    if (!quiet) status(deps, conflict);
    return { result: null, succeeded: false };
  }

  const traceId = makeId('single-ui');
  const before = new Set(task.candidates.map((c) => c.id));
  const input = buildTaskInput(prepared, {
    status: 'generating',
    cloudServer: deps.server(),
    token: deps.token() || '',
    baseUrl: '',
    apiKey: '',
    isRefineMode: isRefineSpecial(preparedSpecial),
    traceId,
    generationPrompt: preparedSpecial?.prompt ?? prepared.prompt,
    ...(card ? { candidateId: card.expectedCandidateId } : {}),
  });
  store.dispatch({
    type: 'run-started',
    taskId: task.id,
    traceId,
    cardId: card?.id,
    at: now(deps),
    changes: {
      officialSpecialId: prepared.officialSpecialId,
      officialSpecialName: prepared.officialSpecialName,
      backend: prepared.backend,
      aspectRatio: prepared.aspectRatio,
      imageSize: prepared.imageSize,
      marlixPreviewQuality: prepared.marlixPreviewQuality,
      marlixPreviewModeration: prepared.marlixPreviewModeration,
      model: prepared.model,
    },
  });
  const kind = task.sourceImagePath || task.inputImageUrl ? '图生图' : '文生图';
  log(deps, task.id, `开始生成：${kind}，参考图 ${task.references.length} 张`, 'info', traceId, 'frontend_start');
  if (!quiet) status(deps, '正在生成候选图');

  const failCard = (message: string): CardEnd | undefined =>
    card && { cardId: card.id, status: 'failed', message, candidate: null };
  let ended = false;
  const end = (action: { reply?: Task; failure?: string; end?: CardEnd }) => {
    ended = true;
    store.dispatch({ type: 'run-ended', taskId: task.id, at: now(deps), ...action });
  };
  try {
    let asked: Promise<{ total_cost?: unknown }>;
    try {
      asked = deps.quote(1, prepared.backend, prepared.model, prepared.officialSpecialId);
    } catch (e) {
      asked = Promise.reject(e);
    }
    const quote = await awaitQuote(deps, task.id, asked);
    if ('ok' in quote) {
      if (quote.ok) log(deps, task.id, `预计扣费：${formatCredits(Number(quote.cost))} 积分`, 'info', traceId, 'frontend_quote');
      else
        log(deps, task.id, `预计费用获取失败，实际扣费以服务端为准：${quote.text}`, 'warning', traceId, 'frontend_quote_failed');
    }

    if (store.getState().stopMarks[task.id]) {
      log(deps, task.id, '任务已中止，跳过生成', 'info', traceId, 'frontend_abort_before_invoke');
      store.dispatch({ type: 'patch', taskId: task.id, changes: { status: prepared.status, errorMessage: prepared.errorMessage } });
      end({ end: failCard('已停止前端排队') });
      if (!quiet) status(deps, '已停止前端排队，未提交新的生成请求');
      return { result: prepared, succeeded: false };
    }

    let raw: Task;
    try {
      raw = await invoke('start_single_frame_task', { input });
    } catch (e) {
      const text = errorText(e);
      end({ failure: text, end: failCard(text) });
      log(deps, task.id, `生成请求异常：${text}`, 'error', traceId, 'frontend_error');
      if (isInsufficientCredits(text)) deps.onRecharge();
      if (!quiet) status(deps, text);
      return { result: null, succeeded: false };
    }
    const reply = normalizeTask(raw);
    const failed = reply.status === 'failed';
    const failure = reply.errorMessage || '生成失败';
    const candidate = failed ? null : chooseCandidate(reply, before, card);
    end({
      reply: raw,
      end: card && {
        cardId: card.id,
        status: failed ? 'failed' : 'completed',
        message: failed ? failure : '候选图已生成',
        candidate,
      },
    });
    if (!store.getState().selectedId) store.dispatch({ type: 'select', id: task.id });
    if (failed) log(deps, task.id, failure, 'error', traceId, 'frontend_result');
    else log(deps, task.id, '生成调用返回', 'success', traceId, 'frontend_result');
    if (failed && isInsufficientCredits(failure)) deps.onRecharge();
    if (!quiet) status(deps, failed ? failure : '候选图已生成');
    return { result: raw, succeeded: !failed };
  } finally {
    // Whatever threw on the way, the count goes down and the card ends: nothing is left "generating".
    if (!ended) end({ failure: '生成失败', end: failCard('生成失败') });
    deps.onBalanceChanged();
  }
}

export async function refreshTask(deps: RunDeps, taskId: string): Promise<Task | null> {
  try {
    const all = await invoke('get_single_frame_tasks');
    const found = all.find((t) => t.id === taskId);
    if (!found) return null;
    deps.store.dispatch({ type: 'merge', task: found });
    return normalizeTask(found);
  } catch (e) {
    log(deps, taskId, `刷新任务失败：${errorText(e)}`, 'warning');
    return null;
  }
}

export async function runTask(
  deps: RunDeps,
  task: Task,
  n: number,
  quiet: boolean,
  cards: RunCard[],
  force: boolean,
): Promise<Task | null> {
  if (n <= 1) return runOnce(deps, task, quiet, cards[0], force);
  if (!quiet) status(deps, `正在并发生成 ${n} 张候选图`);
  const outcomes = await Promise.all(Array.from({ length: n }, (_, i) => runOne(deps, task, true, cards[i], true)));
  const results = outcomes.map((o) => o.result);
  const refreshed = await refreshTask(deps, task.id);
  // A run skipped by a stop mark made no candidate: it counts as failed, not as generated.
  const succeeded = outcomes.filter((o) => o.succeeded).length;
  const failed = n - succeeded;
  if (!quiet) status(deps, failed > 0 ? `候选图生成完成：成功 ${succeeded} 张，失败 ${failed} 张` : `${n} 张候选图已生成`);
  return refreshed ?? results.find((r) => r) ?? null;
}

/** One recharge dialog for all runs of a click, however many of them meet missing credits. */
function oncePerClick(deps: RunDeps): RunDeps {
  let asked = false;
  return {
    ...deps,
    onRecharge: () => {
      if (asked) return;
      asked = true;
      deps.onRecharge();
    },
  };
}

/** "生成当前": save, then the chosen number of runs beside any already in progress. */
export async function generateCurrent(
  deps: RunDeps,
  task: Task,
  save: (task: Task, quiet: boolean) => Promise<Task>,
): Promise<void> {
  deps = oncePerClick(deps);
  try {
    const saved = normalizeTask(await save(task, true));
    const n = deps.store.getState().generationCount;
    deps.store.dispatch({ type: 'drop-completed-cards', taskId: saved.id });
    const cards = addRunCards(deps, saved, n);
    await runTask(deps, saved, n, false, cards, true);
  } catch (e) {
    status(deps, errorText(e));
  }
}

/** "全部运行": every runnable task not running, at most eight at a time. */
export async function runAll(deps: RunDeps): Promise<void> {
  deps = oncePerClick(deps);
  const state = deps.store.getState();
  const list = state.tasks.filter((t) => !isRunning(state, t.id) && isRunnable(t));
  if (!list.length) {
    status(deps, '没有可运行的任务，请先填写 Prompt 或选择官方特调');
    return;
  }
  const n = state.generationCount;
  status(deps, `开始运行 ${list.length} 个单帧任务，每个任务生成 ${n} 张`);
  const cardsOf = new Map<string, RunCard[]>();
  for (const task of list) {
    deps.store.dispatch({ type: 'drop-completed-cards', taskId: task.id });
    cardsOf.set(task.id, addRunCards(deps, task, n));
  }
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const task = list[next++];
      try {
        await runTask(deps, task, n, true, cardsOf.get(task.id) ?? [], false);
      } catch (e) {
        log(deps, task.id, `生成请求异常：${errorText(e)}`, 'error');
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(MAX_GENERATION_COUNT, list.length) }, worker));
  status(deps, '单帧任务队列已完成');
}

export function stopTask(deps: RunDeps, task: Task, quiet: boolean): void {
  deps.store.dispatch({ type: 'stop', taskId: task.id });
  if (!quiet) status(deps, `已停止任务「${taskTitle(task)}」的前端排队，已提交的请求可能仍会完成`);
}
