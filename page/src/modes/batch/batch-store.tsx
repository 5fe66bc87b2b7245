// The batch mode's store: tasks and the settings form, the viewed run's cards, the recent batches, the runs in
// progress, the log and the clock. Screens read it through `useBatchStore`; the mode's controller
// (./useBatchController.ts) does the work that talks to the core.
import type { BatchRunSummary } from '../../ipc';
import { appendKeepLast } from '../../helpers/lists';
import { formatClock } from '../../helpers/format';
import { createModeStore } from '../shared/mode-store';
import { EMPTY_ITEMS, mergeItemEvents, type ItemFilter, type ItemMap, type ItemUpdate } from './items';
import {
  defaultForm,
  formToTask,
  normalizeBatchTask,
  taskToForm,
  type BatchForm,
  type BatchTask,
  type LoadedConfig,
} from './tasks';
import { checkTechnicalWords } from './wording';

export type LogType = 'info' | 'success' | 'warning' | 'error' | 'progress_update';

export interface LogLine {
  id: number;
  text: string;
  type: LogType;
}

export const LOG_LIMIT = 300;

export interface ResultsView {
  runId: string | null;
  /** Set while the view shows a task without a run of its own: events of other runs are then ignored. */
  detached: boolean;
  items: ItemMap;
  filter: ItemFilter;
  selection: ReadonlySet<string>;
  viewerId: string | null;
  progress: { current: number; total: number };
  statusLine: string;
}

export interface BatchState {
  loaded: boolean;
  /** The stored settings could not be read: nothing is written until the user changes something. */
  readFailed: boolean;
  userTouched: boolean;
  /** Whether `vorelTasks` held anything when it was read (a stored "[]" counts). */
  tasksStored: boolean;
  form: BatchForm;
  tasks: BatchTask[];
  selectedTaskId: string;
  /**
   * Set while a task just selected is being copied into the form: what the form's own rules change in that turn
   * (the backend following the shell, a resolved size) stays out of the task, which keeps what it was stored with.
   */
  loadingTask: boolean;
  view: ResultsView;
  recent: BatchRunSummary[];
  running: readonly string[];
  log: readonly LogLine[];
  logOpen: boolean;
  clock: string;
}

export const EMPTY_VIEW: ResultsView = {
  runId: null,
  detached: false,
  items: EMPTY_ITEMS,
  filter: 'all',
  selection: new Set(),
  viewerId: null,
  progress: { current: 0, total: 0 },
  statusLine: '就绪',
};

export function initialBatchState(): BatchState {
  return {
    loaded: false,
    readFailed: false,
    userTouched: false,
    tasksStored: false,
    form: defaultForm('xais'),
    tasks: [],
    selectedTaskId: '',
    loadingTask: false,
    view: EMPTY_VIEW,
    recent: [],
    running: [],
    log: [],
    logOpen: false,
    clock: '00:00',
  };
}

export type BatchAction =
  | { type: 'update'; change: (state: BatchState) => Partial<BatchState>; byUser?: boolean }
  | { type: 'loaded'; config: LoadedConfig | null }
  | { type: 'form'; patch: Partial<BatchForm>; byUser?: boolean }
  | { type: 'tasks'; change: (tasks: BatchTask[], state: BatchState) => BatchTask[]; byUser?: boolean }
  | { type: 'select-task'; task: BatchTask; byUser?: boolean }
  | { type: 'task-loaded' }
  | { type: 'run-started'; runId: string }
  | { type: 'run-ended'; runId: string }
  | { type: 'view'; change: (view: ResultsView, state: BatchState) => Partial<ResultsView> }
  | { type: 'merge'; updates: readonly ItemUpdate[]; onInvalidate?: (paths: string[]) => void }
  | { type: 'log'; text: string; logType: LogType; raw?: boolean; replaceProgressUpdate?: boolean }
  | { type: 'clear-log' };

let nextLine = 1;

/** A log line as shown: the time in brackets, then the text, checked by the technical-word rule unless raw. */
export function logLine(text: string, type: LogType, raw = false, now: Date = new Date()): LogLine {
  return { id: nextLine++, text: `[${formatClock(now)}] ${raw ? text : checkTechnicalWords(text)}`, type };
}

export function isRunInProgress(state: Pick<BatchState, 'running'>, runId: string | null | undefined): boolean {
  return !!runId && state.running.includes(runId);
}

export function selectedTask(state: Pick<BatchState, 'tasks' | 'selectedTaskId'>): BatchTask | undefined {
  return state.tasks.find((t) => t.id === state.selectedTaskId);
}

/** The view a selected task shows before its run's items (if any) are read. */
export function viewForTask(task: BatchTask): ResultsView {
  if (task.sourceType === 'jsonl_assets') return { ...EMPTY_VIEW, detached: true, runId: task.batchRunId ?? task.id };
  if (task.batchRunId) return { ...EMPTY_VIEW, runId: task.batchRunId };
  return { ...EMPTY_VIEW, detached: true };
}

/** A change of the form reaches the selected folder task. */
function withForm(state: BatchState, form: BatchForm): BatchState {
  const task = selectedTask(state);
  if (!state.loaded || state.loadingTask || !task || task.sourceType === 'jsonl_assets') return { ...state, form };
  const next = formToTask(task, form, isRunInProgress(state, task.batchRunId));
  return next === task ? { ...state, form } : { ...state, form, tasks: state.tasks.map((t) => (t === task ? next : t)) };
}

export function reduceBatch(state: BatchState, action: BatchAction): BatchState {
  switch (action.type) {
    case 'loaded': {
      const c = action.config;
      if (!c) return { ...state, loaded: true, readFailed: true };
      return { ...state, loaded: true, form: c.form, tasks: c.tasks, selectedTaskId: c.selectedTaskId, tasksStored: c.tasksStored };
    }
    case 'form': {
      const form = { ...state.form, ...action.patch };
      const changed = (Object.keys(action.patch) as (keyof BatchForm)[]).some((k) => form[k] !== state.form[k]);
      if (!changed) return state;
      return withForm({ ...state, userTouched: state.userTouched || !!action.byUser }, form);
    }
    case 'tasks': {
      const tasks = action.change(state.tasks, state);
      return tasks === state.tasks ? state : { ...state, tasks, userTouched: state.userTouched || !!action.byUser };
    }
    case 'select-task': {
      const task = normalizeBatchTask(action.task);
      const known = state.tasks.some((t) => t.id === task.id);
      return {
        ...state,
        userTouched: state.userTouched || !!action.byUser,
        tasks: known ? state.tasks.map((t) => (t.id === task.id ? task : t)) : state.tasks,
        selectedTaskId: task.id,
        loadingTask: true,
        form: task.sourceType === 'jsonl_assets' ? state.form : taskToForm(state.form, task),
        view: viewForTask(task),
      };
    }
    case 'task-loaded':
      return state.loadingTask ? { ...state, loadingTask: false } : state;
    case 'run-started':
      return { ...state, running: [...state.running, action.runId] };
    case 'run-ended': {
      const i = state.running.indexOf(action.runId);
      if (i < 0) return state;
      // The same run id may be in progress twice (a retry while it runs): one entry leaves per answer.
      return { ...state, running: [...state.running.slice(0, i), ...state.running.slice(i + 1)] };
    }
    case 'update': {
      const patch = action.change(state);
      // An empty change keeps the state itself, so that nothing re-renders for it.
      if (Object.keys(patch).length === 0 && (state.userTouched || !action.byUser)) return state;
      return { ...state, ...patch, userTouched: state.userTouched || !!action.byUser };
    }
    case 'view':
      return { ...state, view: { ...state.view, ...action.change(state.view, state) } };
    case 'merge': {
      const { items, invalidated } = mergeItemEvents(state.view.items, action.updates);
      if (invalidated.length) action.onInvalidate?.(invalidated);
      return items === state.view.items ? state : { ...state, view: { ...state.view, items } };
    }
    case 'log': {
      const line = logLine(action.text, action.logType, action.raw);
      const last = state.log[state.log.length - 1];
      if (action.replaceProgressUpdate && last?.type === 'progress_update') {
        return { ...state, log: [...state.log.slice(0, -1), line] };
      }
      return { ...state, log: appendKeepLast(state.log, line, LOG_LIMIT) };
    }
    case 'clear-log':
      return { ...state, log: [] };
  }
}

const store = createModeStore<BatchState, BatchAction>('the batch store', reduceBatch, initialBatchState);

export const BatchProvider = store.Provider;
export const useBatchStore = store.useStore;
