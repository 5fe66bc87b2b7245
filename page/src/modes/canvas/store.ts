// The canvas mode's store: its reducer (./state.ts) on the shared store helper, so that runs, saves and reloads
// read the state as it is now.
import { createStore, type Store } from '../shared/store';
import { canvasReducer, initialCanvasState, type CanvasAction, type CanvasState } from './state';

export type CanvasStore = Store<CanvasState, CanvasAction>;

export function createCanvasStore(initial: CanvasState = initialCanvasState()): CanvasStore {
  return createStore(canvasReducer, initial);
}
