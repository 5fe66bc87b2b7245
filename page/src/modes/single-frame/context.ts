// What every part of the single-frame screen shares: the state as last drawn, the store behind it and the
// operations' dependencies, handed down once instead of through each component's props.
import { createContext, useContext } from 'react';
import type { ActionDeps } from './actions';
import type { RunDeps } from './runs';
import type { SingleFrameState, Store } from './state';

export interface SingleFrameContextValue {
  state: SingleFrameState;
  store: Store;
  actions: ActionDeps;
  runs: RunDeps;
  /** The mode is on screen: previews load only then. */
  active: boolean;
  primaryBackend: string;
  /** Ticks once a second while a card is queued or generating. */
  clock: number;
}

export const SingleFrameContext = createContext<SingleFrameContextValue | null>(null);

export function useSingleFrame(): SingleFrameContextValue {
  const value = useContext(SingleFrameContext);
  if (!value) throw new Error('the single-frame screen is used outside its mode');
  return value;
}
