// The batch mode's store: tasks and the settings form, the viewed run's cards, the recent batches, the runs in
// progress, the log and the clock. Screens read it through `useBatchStore`; the mode's controller
// (./useBatchController.ts) does the work that talks to the core.
import type { BatchRunSummary } from '../../ipc';
import { appendKeepLast } from '../../helpers/lists';
import { formatClock } from '../../helpers/format';
import { createModeStore } from '../mode-store';
import { EMPTY_ITEMS, mergeItemEvents, type ItemFilter, type ItemMap, type ItemUpdate } from './items';
import { defaultForm, type BatchForm, type BatchTask } from './tasks';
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
  form: BatchForm;
  tasks: BatchTask[];
  selectedTaskId: string;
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
    form: defaultForm('xais'),
    tasks: [],
    selectedTaskId: '',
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
  | { type: 'view'; change: (view: ResultsView, state: BatchState) => Partial<ResultsView> }
  | { type: 'merge'; updates: readonly ItemUpdate[]; onInvalidate?: (paths: string[]) => void }
  | { type: 'log'; text: string; logType: LogType; raw?: boolean; replaceProgressUpdate?: boolean }
  | { type: 'clear-log' };

let nextLine = 1;

/** A log line as shown: the time in brackets, then the text, checked by the technical-word rule unless raw. */
export function logLine(text: string, type: LogType, raw = false, now: Date = new Date()): LogLine {
  return { id: nextLine++, text: `[${formatClock(now)}] ${raw ? text : checkTechnicalWords(text)}`, type };
}

export function reduceBatch(state: BatchState, action: BatchAction): BatchState {
  switch (action.type) {
    case 'update': {
      const patch = action.change(state);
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
