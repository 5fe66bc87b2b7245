// A mode's store handed down to its screens: the shell mounts the mode's provider once, above the modes, for as
// long as the user is logged in, and the provider makes one store (./store.ts) for that time. Screens call the
// hook for the state of their render and the dispatch; the mode's asynchronous work calls `getState()`, which
// is always the latest state. The batch mode's run state and the single-frame hand-off live in such stores.
import { createContext, useContext, useState, type ReactNode } from 'react';
import { createStore, useStoreState, type Store } from './store';

export interface ModeStore<State, Action> {
  state: State;
  dispatch: (action: Action) => void;
  getState: () => State;
}

export function createModeStore<State, Action>(
  name: string,
  reducer: (state: State, action: Action) => State,
  initial: () => State,
) {
  const Context = createContext<Store<State, Action> | null>(null);

  function Provider({ children }: { children: ReactNode }) {
    const [store] = useState(() => createStore(reducer, initial()));
    return <Context.Provider value={store}>{children}</Context.Provider>;
  }

  function useStore(): ModeStore<State, Action> {
    const store = useContext(Context);
    if (!store) throw new Error(`${name} is used outside its provider`);
    const state = useStoreState(store);
    return { state, dispatch: store.dispatch, getState: store.getState };
  }

  return { Provider, useStore };
}
