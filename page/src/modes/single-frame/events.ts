// The core's "single-frame-event" into the mode's store, from the mode's creation to its removal.
import { listen, invoke, type SingleFrameEvent, type Unlisten } from '../../ipc';
import type { Store } from './state';

/**
 * The end of a run the page does not count (one started before the page was reloaded): no answer will come for
 * it, so the task is read again to show what the run stored.
 */
async function readEndedTask(store: Store, taskId: string): Promise<void> {
  try {
    const found = (await invoke('get_single_frame_tasks')).find((t) => t.id === taskId);
    if (found && !(store.getState().running[taskId] > 0)) store.dispatch({ type: 'merge', task: found });
  } catch {
    // The event already showed the end; the next read of the list shows the rest.
  }
}

export function listenSingleFrameEvents(store: Store, now: () => number = Date.now): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  const onEvent = (event: SingleFrameEvent) => {
    const counted = (store.getState().running[event.taskId] ?? 0) > 0;
    store.dispatch({ type: 'event', event, at: now() });
    const known = store.getState().tasks.some((t) => t.id === event.taskId);
    if (event.type === 'task_completed' && !counted && known) void readEndedTask(store, event.taskId);
  };
  listen('single-frame-event', ({ payload }) => {
    if (!stopped && payload && typeof payload.taskId === 'string') onEvent(payload);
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
