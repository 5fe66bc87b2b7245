// Runs against a scripted core: answers and events in every order end in the same cards, candidates and task
// state; a stalled quote or a stop mark never holds a run; failures end their cards with a text.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport, type SingleFrameEvent } from '../../ipc';
import { listenSingleFrameEvents } from './events';
import type { Task } from './model';
import { addRunCards, generateCurrent, QUOTE_WAIT_MS, runAll, runOnce, type RunDeps } from './runs';
import { createStore, type Store } from './state';
import { makeCandidate, makeTask, scriptedTransport, settle } from './test-fixtures';

let core: ReturnType<typeof scriptedTransport>;
let store: Store;
let deps: RunDeps;
let stopEvents: () => void;
let quotes: Array<{ resolve: (v: { total_cost: number }) => void; reject: (e: unknown) => void }>;

beforeEach(async () => {
  core = scriptedTransport();
  useTransport(core.transport);
  store = createStore();
  quotes = [];
  deps = {
    store,
    primaryBackend: () => 'xais',
    server: () => 'https://server.test',
    token: () => 'tok',
    quote: vi.fn(() => new Promise<{ total_cost?: unknown }>((resolve, reject) => quotes.push({ resolve, reject }))),
    onBalanceChanged: vi.fn(),
    onRecharge: vi.fn(),
    now: () => 1_000_000,
  };
  stopEvents = listenSingleFrameEvents(store, () => 1_000_000);
  await settle();
});

afterEach(() => {
  stopEvents();
  useTransport(null);
  vi.useRealTimers();
});

const task0 = makeTask();

function seed(tasks: Task[] = [task0]) {
  store.dispatch({ type: 'loaded', tasks });
}

/** The core's answer to the k-th run: every candidate stored so far, newest first. */
function coreReply(ids: string[], status = 'completed', errorMessage: string | null = null): Task {
  return makeTask({
    status,
    errorMessage,
    currentImagePath: ids.length ? `/data/${ids[ids.length - 1]}.png` : null,
    candidates: ids.map((id, i) => makeCandidate(id, `2026-12-15 10:00:0${i}`)).reverse(),
  });
}

const started = (): SingleFrameEvent => ({
  type: 'task_started',
  taskId: task0.id,
  status: 'generating',
  message: '正在生成候选图',
  errorMessage: null,
});
const step = (traceId: string, message = '上传主图'): SingleFrameEvent => ({
  type: 'task_log',
  taskId: task0.id,
  status: 'generating',
  message,
  errorMessage: null,
  traceId,
  step: 'backend_start',
  stepStatus: 'start',
});
const completed = (): SingleFrameEvent => ({
  type: 'task_completed',
  taskId: task0.id,
  status: 'completed',
  message: '候选图已生成',
  errorMessage: null,
});
const failedEvent = (text: string): SingleFrameEvent => ({
  type: 'task_failed',
  taskId: task0.id,
  status: 'failed',
  message: text,
  errorMessage: text,
});

/** What a run's end is judged by: the cards, the candidates and the task's state. */
function outcome() {
  const s = store.getState();
  const task = s.tasks.find((t) => t.id === task0.id)!;
  return {
    status: task.status,
    errorMessage: task.errorMessage,
    candidates: task.candidates.map((c) => c.id),
    cards: (s.cards[task0.id] ?? []).map((c) => [c.slotIndex, c.status, c.message, c.candidate?.id ?? null]),
    running: s.running[task0.id] ?? 0,
  };
}

describe('one run, its answer and its events in any order', () => {
  type Piece = 'started' | 'step' | 'end' | 'answer';
  const orders: Array<{ name: string; order: Piece[]; fails: boolean }> = [
    { name: 'events first', order: ['started', 'step', 'end', 'answer'], fails: false },
    { name: 'answer first', order: ['answer', 'started', 'step', 'end'], fails: false },
    { name: 'late step only', order: ['started', 'end', 'answer', 'step'], fails: false },
    { name: 'failed, events first', order: ['started', 'step', 'end', 'answer'], fails: true },
    { name: 'failed, late step after the answer', order: ['started', 'end', 'answer', 'step'], fails: true },
    { name: 'failed, answer before everything', order: ['answer', 'step', 'started', 'end'], fails: true },
  ];

  it.each(orders)('$name', async ({ order, fails }) => {
    seed();
    const [card] = addRunCards(deps, task0, 1);
    const run = runOnce(deps, task0, false, card, true);
    quotes[0].resolve({ total_cost: 2 });
    await core.until('start_single_frame_task', 1);
    const call = core.of('start_single_frame_task')[0];
    const input = call.args.input as { traceId: string; candidateId: string };
    expect(input.candidateId).toBe(card.expectedCandidateId);
    const text = '上游服务返回 500';
    for (const piece of order) {
      if (piece === 'started') core.emit(started());
      if (piece === 'step') core.emit(step(input.traceId));
      if (piece === 'end') core.emit(fails ? failedEvent(text) : completed());
      if (piece === 'answer') {
        call.answer(fails ? coreReply([], 'failed', text) : coreReply([input.candidateId]));
        await run;
      }
    }
    expect(outcome()).toEqual(
      fails
        ? { status: 'failed', errorMessage: text, candidates: [], cards: [[0, 'failed', text, null]], running: 0 }
        : {
            status: 'completed',
            errorMessage: null,
            candidates: [input.candidateId],
            cards: [[0, 'completed', '候选图已生成', input.candidateId]],
            running: 0,
          },
    );
    expect(store.getState().statusLine).not.toBe('');
  });
});

describe('eight runs of one click', () => {
  async function eightRuns(answerOrder: number[], eventsAfterAnswers: boolean) {
    seed();
    store.dispatch({ type: 'generation-count', n: 8 });
    const save = vi.fn(async (t: Task) => t);
    const click = generateCurrent(deps, store.getState().tasks[0], save);
    await settle();
    // All eight ask for a quote and are sent before the first answer.
    expect(quotes).toHaveLength(8);
    quotes.forEach((q) => q.resolve({ total_cost: 2 }));
    await core.until('start_single_frame_task', 8);
    const calls = core.of('start_single_frame_task');
    const inputs = calls.map((c) => c.args.input as { traceId: string; candidateId: string });
    expect(new Set(inputs.map((i) => i.traceId)).size).toBe(8);
    expect(new Set(inputs.map((i) => i.candidateId)).size).toBe(8);
    // The core finished the runs in call order: the k-th answer holds the first k+1 candidates.
    const ids = inputs.map((i) => i.candidateId);
    if (!eventsAfterAnswers) inputs.forEach((i) => core.emit(step(i.traceId)));
    for (const k of answerOrder) {
      calls[k].answer(coreReply(ids.slice(0, k + 1)));
      await settle();
    }
    if (eventsAfterAnswers) inputs.forEach((i) => (core.emit(step(i.traceId)), core.emit(completed())));
    await core.until('get_single_frame_tasks', 1);
    core.of('get_single_frame_tasks')[0].answer([coreReply(ids)]);
    await click;
    return ids;
  }

  it.each([
    { name: 'answers in call order, events first', answers: [0, 1, 2, 3, 4, 5, 6, 7], late: false },
    { name: 'answers in reverse order, events first', answers: [7, 6, 5, 4, 3, 2, 1, 0], late: false },
    { name: 'answers in reverse order, events after', answers: [7, 6, 5, 4, 3, 2, 1, 0], late: true },
    { name: 'answers shuffled, events after', answers: [3, 0, 7, 1, 6, 2, 5, 4], late: true },
  ])('$name: every card holds its own candidate', async ({ answers, late }) => {
    const ids = await eightRuns(answers, late);
    const o = outcome();
    expect(o.status).toBe('completed');
    expect(o.running).toBe(0);
    expect([...o.candidates].sort()).toEqual([...ids].sort());
    expect(o.cards).toEqual(ids.map((id, slot) => [slot, 'completed', '候选图已生成', id]));
    expect(store.getState().statusLine).toBe('8 张候选图已生成');
  });

  it('an older answer arriving later hides no candidate of another run, and the task stays generating meanwhile', async () => {
    seed();
    const cards = addRunCards(deps, task0, 2);
    const runs = cards.map((card) => runOnce(deps, task0, true, card, true));
    quotes.forEach((q) => q.resolve({ total_cost: 1 }));
    await core.until('start_single_frame_task', 2);
    const [a, b] = core.of('start_single_frame_task');
    const idA = (a.args.input as { candidateId: string }).candidateId;
    const idB = (b.args.input as { candidateId: string }).candidateId;
    b.answer(coreReply([idA, idB]));
    await runs[1];
    expect(outcome().status).toBe('generating');
    a.answer(coreReply([idA]));
    await runs[0];
    expect(outcome().candidates.sort()).toEqual([idA, idB].sort());
    expect(outcome().status).toBe('completed');
  });
});

it('two of three runs failing: the summary counts both, each failed card keeps its text', async () => {
  seed();
  store.dispatch({ type: 'generation-count', n: 3 });
  const click = generateCurrent(deps, task0, async (t) => t);
  await settle();
  quotes.forEach((q) => q.resolve({ total_cost: 1 }));
  await core.until('start_single_frame_task', 3);
  const calls = core.of('start_single_frame_task');
  const id0 = (calls[0].args.input as { candidateId: string }).candidateId;
  calls[0].answer(coreReply([id0]));
  calls[1].answer(coreReply([id0], 'failed', 'HTTP 500'));
  calls[2].fail('与 marlix-browser-host 的连接已断开');
  await core.until('get_single_frame_tasks', 1);
  core.of('get_single_frame_tasks')[0].fail('database is locked');
  await click;
  expect(store.getState().statusLine).toBe('候选图生成完成：成功 1 张，失败 2 张');
  expect(outcome().cards).toEqual([
    [0, 'completed', '候选图已生成', id0],
    [1, 'failed', 'HTTP 500', null],
    [2, 'failed', '与 marlix-browser-host 的连接已断开', null],
  ]);
  const texts = store.getState().log.map((e) => e.text);
  expect(texts.some((t) => t.endsWith('生成请求异常：与 marlix-browser-host 的连接已断开'))).toBe(true);
  expect(texts.some((t) => t.endsWith('刷新任务失败：database is locked'))).toBe(true);
});

it('missing credits open the recharge dialog once for all runs of a click', async () => {
  seed();
  store.dispatch({ type: 'generation-count', n: 3 });
  const click = generateCurrent(deps, task0, async (t) => t);
  await settle();
  quotes.forEach((q) => q.resolve({ total_cost: 1 }));
  await core.until('start_single_frame_task', 3);
  const [a, b, c] = core.of('start_single_frame_task');
  a.fail('积分不足，请充值');
  b.answer(coreReply([], 'failed', 'Insufficient credits'));
  c.fail('积分不足，请充值');
  await core.until('get_single_frame_tasks', 1);
  core.of('get_single_frame_tasks')[0].answer([coreReply([], 'failed', '积分不足，请充值')]);
  await click;
  expect(deps.onRecharge).toHaveBeenCalledTimes(1);
  expect(deps.onBalanceChanged).toHaveBeenCalledTimes(3);
});

describe('a quote that does not answer', () => {
  it('a stop mark skips the run at once and sends nothing', async () => {
    seed();
    const [card] = addRunCards(deps, task0, 1);
    const run = runOnce(deps, task0, false, card, true);
    await settle();
    expect(outcome().cards[0][1]).toBe('generating');
    store.dispatch({ type: 'stop', taskId: task0.id });
    await run;
    expect(core.of('start_single_frame_task')).toHaveLength(0);
    expect(outcome()).toMatchObject({ status: 'draft', cards: [[0, 'failed', '已停止前端排队', null]], running: 0 });
    expect(store.getState().statusLine).toBe('已停止前端排队，未提交新的生成请求');
    expect(store.getState().stopMarks).toEqual({});
  });

  it('after the time limit the run goes on with the quote warning', async () => {
    vi.useFakeTimers();
    seed();
    const [card] = addRunCards(deps, task0, 1);
    const run = runOnce(deps, task0, false, card, true);
    await vi.advanceTimersByTimeAsync(QUOTE_WAIT_MS);
    expect(core.of('start_single_frame_task')).toHaveLength(1);
    const call = core.of('start_single_frame_task')[0];
    call.answer(coreReply([(call.args.input as { candidateId: string }).candidateId]));
    await run;
    expect(outcome().status).toBe('completed');
    expect(store.getState().log.some((e) => e.type === 'warning' && e.text.includes('预计费用获取失败，实际扣费以服务端为准：'))).toBe(true);
  });
});

it('an end event without trace changes the task, the log and the status line, but no card', async () => {
  seed();
  addRunCards(deps, task0, 1);
  core.emit(failedEvent('上游超时'));
  const s = store.getState();
  expect(s.tasks[0]).toMatchObject({ status: 'failed', errorMessage: '上游超时' });
  expect(s.cards[task0.id][0].status).toBe('queued');
  expect(s.statusLine).toBe('上游超时');
  expect(s.log.at(-1)).toMatchObject({ type: 'error', taskId: task0.id });
});

it('全部运行 over ten tasks keeps at most eight in flight and starts the ninth when one ends', async () => {
  const tasks = Array.from({ length: 10 }, (_, i) => makeTask({ id: `single-task-${i}` }));
  seed(tasks);
  deps.quote = vi.fn(async () => ({ total_cost: 1 }));
  const all = runAll(deps);
  await core.until('start_single_frame_task', 8);
  await settle();
  expect(core.of('start_single_frame_task')).toHaveLength(8);
  const first = core.of('start_single_frame_task')[0];
  first.answer(makeTask({ id: (first.args.input as { id: string }).id, status: 'completed' }));
  await core.until('start_single_frame_task', 9);
  await settle();
  expect(core.of('start_single_frame_task')).toHaveLength(9);
  for (const c of core.of('start_single_frame_task').slice(1))
    c.answer(makeTask({ id: (c.args.input as { id: string }).id, status: 'completed' }));
  await core.until('start_single_frame_task', 10);
  core.of('start_single_frame_task')[9].answer(makeTask({ id: 'single-task-9', status: 'completed' }));
  await all;
  expect(store.getState().statusLine).toBe('单帧任务队列已完成');
  expect(store.getState().running).toEqual({});
});

it('a task edited during its run keeps the edits; the answer brings only status, uploads and candidates', async () => {
  seed();
  const run = runOnce(deps, task0, true, undefined, true);
  quotes[0].resolve({ total_cost: 1 });
  await core.until('start_single_frame_task', 1);
  store.dispatch({ type: 'patch', taskId: task0.id, changes: { prompt: '改成夜景' } });
  core.of('start_single_frame_task')[0].answer({
    ...coreReply(['c1']),
    prompt: '把背景换成海边',
    inputImageUrl: 'https://cdn.test/a.png',
    inputImageUploadWidth: 1024,
  });
  await run;
  expect(store.getState().tasks[0]).toMatchObject({
    prompt: '改成夜景',
    status: 'completed',
    inputImageUrl: 'https://cdn.test/a.png',
    inputImageUploadWidth: 1024,
  });
});

it('a run that cannot start because its task is running already ends its card instead of leaving it queued', async () => {
  seed();
  store.dispatch({ type: 'run-started', taskId: task0.id, traceId: 'other', changes: {}, at: 0 });
  const [card] = addRunCards(deps, task0, 1);
  expect(await runOnce(deps, task0, true, card, false)).toBeNull();
  expect(outcome().cards).toEqual([[0, 'failed', '任务已在生成中，本次未提交', null]]);
  expect(core.calls).toHaveLength(0);
});

it('the end of a run the page does not count (started before a reload) reads the task again for its candidate', async () => {
  seed([makeTask({ status: 'generating' })]);
  core.emit(completed());
  await core.until('get_single_frame_tasks', 1);
  core.of('get_single_frame_tasks')[0].answer([coreReply(['late-candidate'])]);
  await settle();
  expect(outcome()).toMatchObject({ status: 'completed', candidates: ['late-candidate'] });
});

it('runs of a click skipped by a stop mark count as failed in the summary, never as generated', async () => {
  seed();
  store.dispatch({ type: 'generation-count', n: 3 });
  const click = generateCurrent(deps, task0, async (t) => t);
  await settle();
  expect(quotes).toHaveLength(3);
  quotes[0].resolve({ total_cost: 1 });
  await core.until('start_single_frame_task', 1);
  store.dispatch({ type: 'stop', taskId: task0.id });
  const sent = core.of('start_single_frame_task')[0];
  sent.answer(coreReply([(sent.args.input as { candidateId: string }).candidateId]));
  await core.until('get_single_frame_tasks', 1);
  core.of('get_single_frame_tasks')[0].answer([coreReply([(sent.args.input as { candidateId: string }).candidateId])]);
  await click;
  expect(core.of('start_single_frame_task')).toHaveLength(1);
  expect(store.getState().statusLine).toBe('候选图生成完成：成功 1 张，失败 2 张');
  expect(outcome().cards.map((c) => c[2])).toEqual(['候选图已生成', '已停止前端排队', '已停止前端排队']);
});
