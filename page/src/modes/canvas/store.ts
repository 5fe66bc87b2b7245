// The mode's state outside React's render cycle: asynchronous steps (runs, saves, reloads) read the state as it
// is now, not as it was when they started, and the screen subscribes to the same store.
import { canvasReducer, initialCanvasState, type CanvasAction, type CanvasState } from './state';

export interface CanvasStore {
  getState: () => CanvasState;
  dispatch: (action: CanvasAction) => void;
  subscribe: (listener: () => void) => () => void;
}

export function createCanvasStore(initial: CanvasState = initialCanvasState()): CanvasStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = canvasReducer(state, action);
      if (next === state) return;
      state = next;
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
