// The page's listeners, kept once for both transports: which handlers hear which event, the subscription with the
// shell that makes it send an event at all, and delivery that one failing handler cannot stop. The browser
// transport feeds it the socket's event frames; inside the window the bridge script hands it what the window
// sends.
import type { EventHandler, Unlisten } from './transport';

export type RawInvoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface EventHub {
  /** Subscribes with the shell, then hands every `name` event to `handler` until the returned function runs. */
  listen(name: string, handler: EventHandler): Promise<Unlisten>;
  /** One event as the shell sent it, to each handler registered for it at this moment. */
  deliver(name: string, payload: unknown): void;
}

export function createEventHub(invoke: RawInvoke): EventHub {
  const listeners = new Map<string, Set<EventHandler>>();

  const deliver = (name: string, payload: unknown) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  const listen = async (name: string, handler: EventHandler): Promise<Unlisten> => {
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const handlers = set;
    handlers.add(handler);
    let id: unknown;
    try {
      id = await invoke('events|listen', { event: name });
    } catch (e) {
      handlers.delete(handler);
      throw e;
    }
    return async () => {
      if (handlers.delete(handler)) await invoke('events|unlisten', { event: name, eventId: id });
    };
  };

  return { listen, deliver };
}
