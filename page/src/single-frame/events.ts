// The core's "single-frame-event" into the mode's store, from the mode's creation to its removal.
import { listen, type Unlisten } from '../ipc';
import type { Store } from './state';

export function listenSingleFrameEvents(store: Store, now: () => number = Date.now): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen('single-frame-event', ({ payload }) => {
    if (!stopped && payload && typeof payload.taskId === 'string') store.dispatch({ type: 'event', event: payload, at: now() });
  }).then(
    (u) => {
      if (stopped) void u();
      else unlisten = u;
    },
    (e) => console.error(e),
  );
  return () => {
    stopped = true;
    if (unlisten) void unlisten();
  };
}
