// The registry of the canvas's user actions: one entry per name, each in its own file.
import { copy } from './copy';
import { deleteEdgeAction } from './delete-edge';
import { deleteNode } from './delete-node';
import { deleteSelection } from './delete-selection';
import { fitView } from './fit-view';
import { paste } from './paste';
import { redo } from './redo';
import { runAll, runDownstream, runNode } from './run';
import { selectAll } from './select-all';
import type { ActionContext, ActionName, ActionTarget, EditorAction } from './types';
import { undo } from './undo';

export type { ActionContext, ActionName, ActionTarget, EditorAction } from './types';

/** Every action by its name; the type makes the list closed and complete. */
export const ACTIONS: { readonly [N in ActionName]: EditorAction<N> } = {
  copy,
  paste,
  selectAll,
  deleteSelection,
  deleteNode,
  deleteEdge: deleteEdgeAction,
  undo,
  redo,
  fitView,
  runAll,
  runNode,
  runDownstream,
};

export function isEnabled(ctx: ActionContext, name: ActionName): boolean {
  return ACTIONS[name].enabled?.(ctx) ?? true;
}

/** Performs the action if it can be done now; false when it cannot. */
export function perform(ctx: ActionContext, name: ActionName, target: ActionTarget = {}): boolean {
  if (!isEnabled(ctx, name)) return false;
  ACTIONS[name].perform(ctx, target);
  return true;
}

/** The action a key press asks for, if any. */
export function actionForKey(e: KeyboardEvent): EditorAction | undefined {
  return Object.values(ACTIONS).find((a) => a.keyTest?.(e));
}
