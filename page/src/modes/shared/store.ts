// The one way a mode keeps its state: a reducer over one state record, held outside React's render cycle.
// Asynchronous steps (runs, saves, reloads, replies after an unmount) call `getState()` and read the state as it
// is now, never a copy taken at some render; screens read the same store through `useStoreState`, which
// subscribes with `useSyncExternalStore`. A dispatch that leaves the state as it was notifies no one.
import { useSyncExternalStore } from 'react';

export interface Store<State, Action> {
  getState(): State;
  dispatch(action: Action): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<State, Action>(
  reduce: (state: State, action: Action) => State,
  initial: State,
): Store<State, Action> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reduce(state, action);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/** The store's state for a render, re-rendering whenever it changes. */
export function useStoreState<State>(store: Pick<Store<State, unknown>, 'getState' | 'subscribe'>): State {
  return useSyncExternalStore(store.subscribe, store.getState);
}
