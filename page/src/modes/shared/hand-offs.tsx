// The single-frame mode's store: which task to show first, and a count raised whenever tasks were made elsewhere
// (results sent from the batch mode), so that the mode reads its task list again.
import { useCallback } from 'react';
import { createModeStore } from './mode-store';
import { useShellServices } from './shell-services';

export interface SingleFrameState {
  focusTaskId: string | null;
  refreshNonce: number;
}

export type SingleFrameAction = { type: 'tasks-sent'; taskIds: readonly string[] };

function reduce(state: SingleFrameState, action: SingleFrameAction): SingleFrameState {
  switch (action.type) {
    case 'tasks-sent':
      return { focusTaskId: action.taskIds[0] ?? null, refreshNonce: state.refreshNonce + 1 };
  }
}

const store = createModeStore<SingleFrameState, SingleFrameAction>('the single-frame store', reduce, () => ({
  focusTaskId: null,
  refreshNonce: 0,
}));

export const SingleFrameProvider = store.Provider;
export const useSingleFrameStore = store.useStore;

/** Shows tasks just made from batch results in the single-frame mode, the first of them in front. */
export function useSendToSingleFrame(): (taskIds: readonly string[]) => void {
  const { dispatch } = useSingleFrameStore();
  const { showMode } = useShellServices();
  return useCallback(
    (taskIds) => {
      dispatch({ type: 'tasks-sent', taskIds });
      showMode('single-frame');
    },
    [dispatch, showMode],
  );
}
