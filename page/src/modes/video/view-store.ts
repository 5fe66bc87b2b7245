// What the video mode's screen holds beside the workspace: the current batch and card, the selection, the
// editor, the batch edit, the generation settings, the notice, the log, the quote, the uploads and the engine's
// busy cards. One record on the shared store helper, made per mount; each field has a setter that takes a value
// or a change of the previous one, so that work finishing later changes the state as it is then.
import { createStore, type Store } from '../shared/store';
import type { BatchEdit } from './BatchEditSection';
import { newBatch, START_BATCH_EDIT, START_EDITOR, type Editor, type LogEntry } from './editor';
import type { VideoSettings } from './model';
import { readVideoSettings, type VideoWorkspaceStore } from './workspace-store';

export interface VideoView {
  currentBatchId: string;
  currentCardId: string | null;
  selected: ReadonlySet<string>;
  editor: Editor;
  batchEdit: BatchEdit;
  settings: VideoSettings;
  notice: string;
  log: LogEntry[];
  quote: { state: 'idle' | 'quoting' | 'known'; credits: number | null };
  uploading: 'image' | 'audio' | null;
  busy: { ids: ReadonlySet<string>; running: number };
  settingsError: string | null;
}

type Update<T> = T | ((previous: T) => T);

type ViewAction = { [K in keyof VideoView]: { type: 'set'; key: K; update: Update<VideoView[K]> } }[keyof VideoView];

function reduceView(state: VideoView, action: ViewAction): VideoView {
  switch (action.type) {
    case 'set': {
      const previous = state[action.key];
      const { update } = action;
      const next = typeof update === 'function' ? (update as (p: typeof previous) => typeof previous)(previous) : update;
      return Object.is(next, previous) ? state : { ...state, [action.key]: next };
    }
  }
}

export type ViewSetters = { [K in keyof VideoView as `set${Capitalize<K>}`]: (update: Update<VideoView[K]>) => void };

export interface VideoViewStore extends Store<VideoView, ViewAction> {
  set: ViewSetters;
}

export function createVideoView(workspace: VideoWorkspaceStore): VideoViewStore {
  // The workspace always has a batch to show.
  if (workspace.getSnapshot().length === 0) workspace.update((list) => [newBatch(), ...list]);
  const store = createStore(reduceView, {
    currentBatchId: workspace.getSnapshot()[0].id,
    currentCardId: null,
    selected: new Set<string>(),
    editor: START_EDITOR,
    batchEdit: START_BATCH_EDIT,
    settings: readVideoSettings(window.localStorage),
    notice: '',
    log: [],
    quote: { state: 'idle', credits: null },
    uploading: null,
    busy: { ids: new Set<string>(), running: 0 },
    settingsError: null,
  });
  const setter =
    <K extends keyof VideoView>(key: K) =>
    (update: Update<VideoView[K]>) =>
      store.dispatch({ type: 'set', key, update } as ViewAction);
  const set: ViewSetters = {
    setCurrentBatchId: setter('currentBatchId'),
    setCurrentCardId: setter('currentCardId'),
    setSelected: setter('selected'),
    setEditor: setter('editor'),
    setBatchEdit: setter('batchEdit'),
    setSettings: setter('settings'),
    setNotice: setter('notice'),
    setLog: setter('log'),
    setQuote: setter('quote'),
    setUploading: setter('uploading'),
    setBusy: setter('busy'),
    setSettingsError: setter('settingsError'),
  };
  return { ...store, set };
}
