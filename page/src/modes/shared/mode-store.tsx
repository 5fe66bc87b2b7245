// How a mode keeps what its screens share: one store per mode, a reducer over one state record, handed down by a
// provider instead of through the shell's props. A mode's module makes its store with `createModeStore`, exports
// the provider (which the shell mounts once, above the modes, for as long as the user is logged in) and a hook
// that gives its screens the state and named actions. The batch mode's run state, the single-frame mode's focus
// and the like live there; the shell only mounts the providers.
import { createContext, useContext, useMemo, useReducer, type Dispatch, type ReactNode } from 'react';

export interface ModeStore<State, Action> {
  state: State;
  dispatch: Dispatch<Action>;
}

export function createModeStore<State, Action>(
  name: string,
  reducer: (state: State, action: Action) => State,
  initial: () => State,
) {
  const Context = createContext<ModeStore<State, Action> | null>(null);

  function Provider({ children }: { children: ReactNode }) {
    const [state, dispatch] = useReducer(reducer, undefined, initial);
    const value = useMemo(() => ({ state, dispatch }), [state]);
    return <Context.Provider value={value}>{children}</Context.Provider>;
  }

  function useStore(): ModeStore<State, Action> {
    const store = useContext(Context);
    if (!store) throw new Error(`${name} is used outside its provider`);
    return store;
  }

  return { Provider, useStore };
}
