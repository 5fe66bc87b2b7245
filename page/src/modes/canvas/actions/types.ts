// What one of the canvas's user actions is: a name from a closed list, the work it does on the store's latest
// state, the key that starts it (if any) and whether it can be done now. The keys, the menus and the header's
// buttons all go through the registry (./index.ts), so a shortcut and its button never do different things.
import type { CanvasPoint } from '../../../ipc/records';
import type { CanvasRunner } from '../runs';
import type { CanvasStore } from '../store';

export type ActionName =
  | 'copy'
  | 'paste'
  | 'selectAll'
  | 'deleteSelection'
  | 'deleteNode'
  | 'deleteEdge'
  | 'undo'
  | 'redo'
  | 'fitView'
  | 'runAll'
  | 'runNode'
  | 'runDownstream';

/** What an action works on: the store, the runs and the view. */
export interface ActionContext {
  store: CanvasStore;
  runner: CanvasRunner;
  fitView: () => void;
}

/** Where an action was asked for: the menu's point, the node or edge it was opened on. */
export interface ActionTarget {
  point?: CanvasPoint | null;
  id?: string;
  /** Say what was done in the notice (a menu's choice does; a key press does not). */
  withNotice?: boolean;
}

export interface EditorAction<N extends ActionName = ActionName> {
  name: N;
  perform: (ctx: ActionContext, target: ActionTarget) => void;
  /** The key press that performs it; none for actions reached only through a menu or button. */
  keyTest?: (e: KeyboardEvent) => boolean;
  enabled?: (ctx: ActionContext) => boolean;
}

export const withModifier = (e: KeyboardEvent, key: string) => (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === key;
