// The canvas mode's one reducer: the document with its undo and redo lists, the current item, the selection, the
// notice and the run state. Everything that changes the document goes through here, so the automatic save and
// the undo lists see every change.
import type { CanvasDocument } from '../../ipc/records';
import { createCanvasDocument } from './model';
import type { Clipboard } from './model';

export const HISTORY_LIMIT = 50;

export type CurrentItem = { type: 'node' | 'edge'; id: string } | null;

export type RunStatus = 'waiting' | 'running' | 'succeeded' | 'failed' | 'stopped';

export interface CanvasRunEntry {
  nodeId: string;
  status: RunStatus;
  durationMs?: number;
  creditsCost?: number | null;
  message?: string;
}

export interface CanvasState {
  doc: CanvasDocument;
  undo: CanvasDocument[];
  redo: CanvasDocument[];
  current: CurrentItem;
  selected: string[];
  notice: string;
  clipboard: Clipboard | null;
  versions: CanvasDocument[] | null;
  running: string[];
  runAll: boolean;
  stopWanted: boolean;
  /** A node run has ended but the stored document has not been read back yet: still busy. */
  reloading: boolean;
  queue: CanvasRunEntry[];
  maskTarget: { nodeId: string; src: string } | null;
}

export type CanvasAction =
  | { type: 'commit'; doc: CanvasDocument; current?: CurrentItem; selected?: string[]; notice?: string }
  | { type: 'live'; doc: CanvasDocument }
  /** The document before a drag as the undo entry, the dragged one as current. */
  | { type: 'commit-from'; before: CanvasDocument; doc: CanvasDocument }
  | { type: 'undo' }
  | { type: 'redo' }
  /** Open, new, import, delete: another document, both lists emptied, the selection cleared. */
  | { type: 'replace'; doc: CanvasDocument; notice?: string }
  /** The stored document read back after a run or a save: no undo entry. */
  | { type: 'reload'; doc: CanvasDocument }
  | { type: 'select'; selected: string[]; current?: CurrentItem }
  | { type: 'current'; current: CurrentItem }
  | { type: 'notice'; text: string }
  | { type: 'clipboard'; clipboard: Clipboard | null }
  | { type: 'versions'; versions: CanvasDocument[] | null }
  | { type: 'run-all'; on: boolean; queue?: CanvasRunEntry[] }
  | { type: 'stop-wanted'; on: boolean }
  | { type: 'running'; nodeId: string; on: boolean }
  | { type: 'reloading'; on: boolean }
  | { type: 'queue-entry'; entry: CanvasRunEntry }
  | { type: 'queue-stop-waiting' }
  | { type: 'queue-clear' }
  | { type: 'mask'; target: CanvasState['maskTarget'] };

export function initialCanvasState(): CanvasState {
  return {
    doc: createCanvasDocument('未命名画布'),
    undo: [],
    redo: [],
    current: null,
    selected: [],
    notice: '',
    clipboard: null,
    versions: null,
    running: [],
    runAll: false,
    stopWanted: false,
    reloading: false,
    queue: [],
    maskTarget: null,
  };
}

export function isBusy(state: Pick<CanvasState, 'running' | 'runAll' | 'reloading'>): boolean {
  return state.runAll || state.running.length > 0 || state.reloading;
}

function pushLimited(list: CanvasDocument[], doc: CanvasDocument): CanvasDocument[] {
  const next = [...list, doc];
  return next.length > HISTORY_LIMIT ? next.slice(next.length - HISTORY_LIMIT) : next;
}

// A document of another id starts without the old one's selection and version list.
function withDoc(state: CanvasState, doc: CanvasDocument): CanvasState {
  if (doc.id === state.doc.id) return { ...state, doc };
  return { ...state, doc, selected: [], versions: null, current: null };
}

export function canvasReducer(state: CanvasState, action: CanvasAction): CanvasState {
  switch (action.type) {
    case 'commit': {
      if (action.doc === state.doc) return state;
      const next = withDoc({ ...state, undo: pushLimited(state.undo, state.doc), redo: [] }, action.doc);
      return {
        ...next,
        current: action.current !== undefined ? action.current : next.current,
        selected: action.selected ?? next.selected,
        notice: action.notice ?? next.notice,
      };
    }
    case 'live':
      return withDoc(state, action.doc);
    case 'commit-from':
      if (action.before === action.doc) return withDoc(state, action.doc);
      return withDoc({ ...state, undo: pushLimited(state.undo, action.before), redo: [] }, action.doc);
    case 'undo': {
      if (!state.undo.length) return state;
      const entry = state.undo[state.undo.length - 1];
      const next = withDoc(
        { ...state, undo: state.undo.slice(0, -1), redo: [state.doc, ...state.redo].slice(0, HISTORY_LIMIT) },
        entry,
      );
      return { ...next, current: null };
    }
    case 'redo': {
      if (!state.redo.length) return state;
      const [entry, ...rest] = state.redo;
      const next = withDoc({ ...state, undo: pushLimited(state.undo, state.doc), redo: rest }, entry);
      return { ...next, current: null };
    }
    case 'replace':
      return {
        ...state,
        doc: action.doc,
        undo: [],
        redo: [],
        selected: [],
        current: null,
        versions: null,
        notice: action.notice ?? state.notice,
      };
    case 'reload':
      return withDoc(state, action.doc);
    case 'select':
      return { ...state, selected: action.selected, current: action.current !== undefined ? action.current : state.current };
    case 'current':
      return { ...state, current: action.current };
    case 'notice':
      return { ...state, notice: action.text };
    case 'clipboard':
      return { ...state, clipboard: action.clipboard };
    case 'versions':
      return { ...state, versions: action.versions };
    case 'run-all':
      return { ...state, runAll: action.on, queue: action.queue ?? state.queue };
    case 'stop-wanted':
      return { ...state, stopWanted: action.on };
    case 'running':
      return {
        ...state,
        running: action.on
          ? [...state.running.filter((id) => id !== action.nodeId), action.nodeId]
          : state.running.filter((id) => id !== action.nodeId),
      };
    case 'reloading':
      return { ...state, reloading: action.on };
    case 'queue-entry': {
      const at = state.queue.findIndex((e) => e.nodeId === action.entry.nodeId);
      if (at < 0) return { ...state, queue: [...state.queue, action.entry] };
      const queue = state.queue.slice();
      queue[at] = action.entry;
      return { ...state, queue };
    }
    case 'queue-stop-waiting':
      return {
        ...state,
        queue: state.queue.map((e) => (e.status === 'waiting' ? { ...e, status: 'stopped' as const } : e)),
      };
    case 'queue-clear':
      return { ...state, queue: [] };
    case 'mask':
      return { ...state, maskTarget: action.target };
  }
}
