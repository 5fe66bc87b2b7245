// The single-frame mode's one state record and the reducer that applies every change to it. Replies and events
// of runs arrive in any order, several runs of one task at once: each is applied to the latest state by task id,
// and the rules below make the end the same whichever of a run's answer and its events comes first.
import type { BatchItemVersion, SingleFrameEvent } from '../../ipc';
import { formatClock } from '../../helpers/format';
import { createStore as createSharedStore, type Store as SharedStore } from '../shared/store';
import { LOG_KEPT, normalizeTask, type Candidate, type CandidateParams, type Task } from './model';
import { mergeCandidates } from './candidates';

export type LogType = 'info' | 'success' | 'warning' | 'error';

export interface LogEntry {
  taskId: string;
  text: string;
  type: LogType;
  traceId?: string;
  step?: string;
  createdAt: number;
}

export type CardStatus = 'queued' | 'generating' | 'completed' | 'failed';

/** The placeholder of one requested candidate, from the click until its run's answer. */
export interface RunCard {
  id: string;
  expectedCandidateId: string;
  taskId: string;
  slotIndex: number;
  status: CardStatus;
  message: string;
  params: CandidateParams;
  createdAt: number;
  updatedAt: number;
  traceId?: string;
  errorMessage?: string | null;
  candidateId?: string | null;
  candidate?: Candidate | null;
}

export interface SingleFrameState {
  tasks: Task[];
  selectedId: string | null;
  loading: boolean;
  statusLine: string;
  log: LogEntry[];
  /** Runs of each task in progress. */
  running: Record<string, number>;
  /** Tasks whose runs not yet sent are to be skipped. */
  stopMarks: Record<string, true>;
  generationCount: number;
  cards: Record<string, RunCard[]>;
  versions: BatchItemVersion[];
  viewerPath: string | null;
  painterTaskId: string | null;
}

export const initialState = (): SingleFrameState => ({
  tasks: [],
  selectedId: null,
  loading: true,
  statusLine: '',
  log: [],
  running: {},
  stopMarks: {},
  generationCount: 1,
  cards: {},
  versions: [],
  viewerPath: null,
  painterTaskId: null,
});

export interface CardEnd {
  cardId: string;
  status: 'completed' | 'failed';
  message: string;
  candidate: Candidate | null;
}

export type Action =
  | { type: 'loading' }
  | { type: 'loaded'; tasks: Task[]; focusId?: string | null }
  | { type: 'load-failed'; text: string }
  | { type: 'upsert'; task: Task }
  | { type: 'put-first'; task: Task }
  | { type: 'patch'; taskId: string; changes: Partial<Task> }
  | { type: 'select'; id: string | null }
  | { type: 'status'; text: string }
  | { type: 'log'; entry: Omit<LogEntry, 'text'> & { message: string } }
  | { type: 'removed'; id: string }
  | { type: 'generation-count'; n: number }
  | { type: 'add-cards'; taskId: string; cards: RunCard[] }
  | { type: 'drop-completed-cards'; taskId: string }
  | {
      type: 'run-started';
      taskId: string;
      traceId: string;
      cardId?: string;
      changes: Partial<Task>;
      at: number;
    }
  | { type: 'card-ended'; taskId: string; end: CardEnd; at: number }
  /** A run's end: its answer (merged), or its failure; the task's count goes down in the same step. */
  | { type: 'run-ended'; taskId: string; reply?: Task; failure?: string; end?: CardEnd; at: number }
  | { type: 'merge'; task: Task }
  | { type: 'stop'; taskId: string }
  | { type: 'event'; event: SingleFrameEvent; at: number }
  | { type: 'versions'; versions: BatchItemVersion[] }
  | { type: 'version-first'; version: BatchItemVersion }
  | { type: 'viewer'; path: string | null }
  | { type: 'painter'; taskId: string | null };

export function logEntry(
  taskId: string,
  message: string,
  type: LogType = 'info',
  at: number = Date.now(),
  traceId?: string,
  step?: string,
): Action {
  return { type: 'log', entry: { taskId, message, type, createdAt: at, traceId, step } };
}

function appendLog(state: SingleFrameState, entry: Omit<LogEntry, 'text'> & { message: string }): LogEntry[] {
  const { message, ...rest } = entry;
  const item: LogEntry = { ...rest, text: `[${formatClock(entry.createdAt)}] ${message}` };
  if (item.traceId === undefined) delete item.traceId;
  if (item.step === undefined) delete item.step;
  const next = [...state.log, item];
  return next.length > LOG_KEPT ? next.slice(next.length - LOG_KEPT) : next;
}

function mapTask(state: SingleFrameState, id: string, change: (task: Task) => Task): Task[] {
  return state.tasks.map((t) => (t.id === id ? change(t) : t));
}

function mapCards(state: SingleFrameState, taskId: string, change: (card: RunCard) => RunCard) {
  const list = state.cards[taskId];
  if (!list) return state.cards;
  return { ...state.cards, [taskId]: list.map(change) };
}

const isEnded = (card: RunCard) => card.status === 'completed' || card.status === 'failed';

function endCard(card: RunCard, end: CardEnd, at: number): RunCard {
  return {
    ...card,
    status: end.status,
    message: end.message,
    errorMessage: end.status === 'failed' ? end.message : null,
    candidateId: end.candidate?.id ?? null,
    candidate: end.candidate,
    updatedAt: at,
  };
}

/** The selection as loaded: the focus when listed, else the previous selection, else the first task. */
function pickSelection(tasks: Task[], focusId: string | null | undefined, previous: string | null): string | null {
  const has = (id: string | null | undefined) => !!id && tasks.some((t) => t.id === id);
  if (has(focusId)) return focusId as string;
  if (has(previous)) return previous;
  return tasks[0]?.id ?? null;
}

/**
 * A run's answer over the page copy: the user's edits during the run stay; the image uploads, status, error,
 * update time and candidates come from the answer. While other runs of the task are still counted, the task stays
 * "generating": the answer of one run does not end the others.
 */
function mergeRunReply(state: SingleFrameState, raw: Task, othersRunning: boolean): Task[] {
  const reply = normalizeTask(raw);
  const held = state.tasks.find((t) => t.id === reply.id);
  if (!held) return [reply, ...state.tasks];
  const present = <T,>(value: T | null | undefined, fallback: T | null) =>
    value !== null && value !== undefined && value !== '' ? value : fallback;
  const merged: Task = {
    ...held,
    currentImagePath: reply.currentImagePath,
    inputImageUrl: present(reply.inputImageUrl, held.inputImageUrl),
    maskImageUrl: present(reply.maskImageUrl, held.maskImageUrl),
    stagingDir: present(reply.stagingDir, held.stagingDir),
    inputImageUploadWidth: present(reply.inputImageUploadWidth, held.inputImageUploadWidth),
    inputImageUploadHeight: present(reply.inputImageUploadHeight, held.inputImageUploadHeight),
    maskImageUploadWidth: present(reply.maskImageUploadWidth, held.maskImageUploadWidth),
    maskImageUploadHeight: present(reply.maskImageUploadHeight, held.maskImageUploadHeight),
    uploadCacheVersion: present(reply.uploadCacheVersion, held.uploadCacheVersion),
    status: othersRunning ? 'generating' : reply.status,
    errorMessage: othersRunning ? held.errorMessage : reply.errorMessage,
    updatedAt: reply.updatedAt,
    candidates: mergeCandidates(held.candidates, reply.candidates),
  };
  return state.tasks.map((t) => (t.id === merged.id ? merged : t));
}

function upsert(state: SingleFrameState, raw: Task): Task[] {
  const task = normalizeTask(raw);
  const held = state.tasks.find((t) => t.id === task.id);
  if (!held) return [task, ...state.tasks];
  // A save while runs of the task are counted must not show it ended: the runs' answers decide.
  const counted = (state.running[task.id] ?? 0) > 0;
  const next = {
    ...task,
    ...(counted ? { status: 'generating', errorMessage: held.errorMessage } : {}),
    candidates: mergeCandidates(held.candidates, task.candidates),
  };
  return state.tasks.map((t) => (t.id === task.id ? next : t));
}

function countDown(state: SingleFrameState, taskId: string) {
  const left = Math.max(0, (state.running[taskId] ?? 0) - 1);
  const running = { ...state.running };
  const stopMarks = { ...state.stopMarks };
  if (left > 0) running[taskId] = left;
  else {
    delete running[taskId];
    delete stopMarks[taskId];
  }
  return { running, stopMarks, left };
}

function applyEvent(state: SingleFrameState, event: SingleFrameEvent, at: number): SingleFrameState {
  const counted = (state.running[event.taskId] ?? 0) > 0;
  // A step or start heard after the run's answer must not turn the task back to "generating"; an end heard while
  // another run of the task is still counted must not end the task: the answers decide then.
  const setsStatus = event.type === 'task_started' || event.type === 'task_log' ? counted : !counted;
  const tasks = setsStatus
    ? mapTask(state, event.taskId, (t) => ({
        ...t,
        status: event.status || t.status,
        errorMessage: event.errorMessage ? event.errorMessage : t.errorMessage,
      }))
    : state.tasks;
  const traceId = event.type === 'task_log' ? event.traceId : undefined;
  const cards = traceId
    ? mapCards(state, event.taskId, (card) => {
        // A card whose run has answered keeps that answer.
        if (card.traceId !== traceId || isEnded(card)) return card;
        return { ...card, status: 'generating', message: event.message, updatedAt: at };
      })
    : state.cards;
  const logType: LogType =
    event.type === 'task_failed'
      ? 'error'
      : event.type === 'task_log' && (event.stepStatus === 'error' || event.stepStatus === 'warning' || event.stepStatus === 'success')
        ? event.stepStatus
        : 'info';
  const log = appendLog(state, {
    taskId: event.taskId,
    message: event.message,
    type: logType,
    createdAt: at,
    traceId,
    step: event.type === 'task_log' ? event.step : undefined,
  });
  return { ...state, tasks, cards, log, statusLine: event.message || state.statusLine };
}

export function reduce(state: SingleFrameState, action: Action): SingleFrameState {
  switch (action.type) {
    case 'loading':
      return { ...state, loading: true };
    case 'loaded': {
      const tasks = action.tasks.map(normalizeTask);
      return { ...state, tasks, loading: false, selectedId: pickSelection(tasks, action.focusId, state.selectedId) };
    }
    case 'load-failed':
      return { ...state, loading: false, statusLine: action.text };
    case 'upsert':
      return { ...state, tasks: upsert(state, action.task) };
    case 'put-first': {
      const task = normalizeTask(action.task);
      return { ...state, tasks: [task, ...state.tasks.filter((t) => t.id !== task.id)] };
    }
    case 'patch':
      return { ...state, tasks: mapTask(state, action.taskId, (t) => ({ ...t, ...action.changes })) };
    case 'select':
      return { ...state, selectedId: action.id };
    case 'status':
      return { ...state, statusLine: action.text };
    case 'log':
      return { ...state, log: appendLog(state, action.entry) };
    case 'removed': {
      const index = state.tasks.findIndex((t) => t.id === action.id);
      if (index < 0) return state;
      const tasks = state.tasks.filter((t) => t.id !== action.id);
      const cards = { ...state.cards };
      delete cards[action.id];
      const selectedId =
        state.selectedId === action.id ? (tasks[Math.min(index, tasks.length - 1)]?.id ?? null) : state.selectedId;
      return { ...state, tasks, cards, selectedId, log: state.log.filter((e) => e.taskId !== action.id) };
    }
    case 'generation-count':
      return { ...state, generationCount: Math.min(8, Math.max(1, Math.round(action.n) || 1)) };
    case 'add-cards':
      return { ...state, cards: { ...state.cards, [action.taskId]: [...action.cards, ...(state.cards[action.taskId] ?? [])] } };
    case 'drop-completed-cards': {
      const list = state.cards[action.taskId];
      if (!list) return state;
      return { ...state, cards: { ...state.cards, [action.taskId]: list.filter((c) => c.status !== 'completed') } };
    }
    case 'run-started': {
      const running = { ...state.running, [action.taskId]: (state.running[action.taskId] ?? 0) + 1 };
      const tasks = mapTask(state, action.taskId, (t) => ({ ...t, ...action.changes, status: 'generating', errorMessage: null }));
      const cards = action.cardId
        ? mapCards(state, action.taskId, (c) =>
            c.id === action.cardId
              ? {
                  ...c,
                  status: 'generating',
                  message: '正在准备生成请求',
                  traceId: action.traceId,
                  errorMessage: null,
                  candidateId: c.expectedCandidateId,
                  updatedAt: action.at,
                }
              : c,
          )
        : state.cards;
      return { ...state, running, tasks, cards };
    }
    case 'card-ended':
      return {
        ...state,
        cards: mapCards(state, action.taskId, (c) => (c.id === action.end.cardId ? endCard(c, action.end, action.at) : c)),
      };
    case 'run-ended': {
      const { running, stopMarks, left } = countDown(state, action.taskId);
      let tasks = state.tasks;
      if (action.reply) tasks = mergeRunReply(state, action.reply, left > 0);
      else if (action.failure !== undefined)
        tasks = mapTask(state, action.taskId, (t) =>
          left > 0 ? t : { ...t, status: 'failed', errorMessage: action.failure ?? null },
        );
      const end = action.end;
      const cards = end
        ? mapCards(state, action.taskId, (c) => (c.id === end.cardId ? endCard(c, end, action.at) : c))
        : state.cards;
      return { ...state, running, stopMarks, tasks, cards };
    }
    case 'merge':
      return { ...state, tasks: mergeRunReply(state, action.task, (state.running[action.task.id] ?? 0) > 0) };
    case 'stop':
      return { ...state, stopMarks: { ...state.stopMarks, [action.taskId]: true } };
    case 'event':
      return applyEvent(state, action.event, action.at);
    case 'versions':
      return { ...state, versions: action.versions };
    case 'version-first':
      return { ...state, versions: [action.version, ...state.versions.filter((v) => v.id !== action.version.id)] };
    case 'viewer':
      return { ...state, viewerPath: action.path };
    case 'painter':
      return { ...state, painterTaskId: action.taskId };
  }
}

// ---- Selectors ----

export function selectedTask(state: SingleFrameState): Task | null {
  return state.tasks.find((t) => t.id === state.selectedId) ?? state.tasks[0] ?? null;
}

export function isRunning(state: SingleFrameState, taskId: string | null | undefined): boolean {
  return !!taskId && (state.running[taskId] ?? 0) > 0;
}

export function anyRunning(state: SingleFrameState): boolean {
  return Object.values(state.running).some((n) => n > 0);
}

export type Store = SharedStore<SingleFrameState, Action>;

/** The mode's store on the shared helper, so that runs in flight read and change the latest state. */
export function createStore(initial: SingleFrameState = initialState()): Store {
  return createSharedStore(reduce, initial);
}
