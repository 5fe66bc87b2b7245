// Inside the window: the bridge script the window injects (window.__marlix) carries commands as WebKit script
// messages with a reply, and hands the events the window sends to the page's event hub, which this transport
// attaches to it; every payload crosses as JSON text.
import { createEventHub, type EventHub } from './event-hub';
import { encodeAssetPath, type EventHandler, type Transport, type Unlisten } from './transport';

export interface WindowBridge {
  transport: 'window';
  /** Rejects with the error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The reply's JSON text, unparsed (absent from bridges of older windows). */
  invokeText?(cmd: string, args?: Record<string, unknown>): Promise<string>;
  /** The attached hub's listen. */
  listen(event: string, cb: EventHandler): Promise<Unlisten>;
  /** Where the window's events go from now on. */
  attach(hub: EventHub): void;
}

declare global {
  interface Window {
    __marlix?: WindowBridge;
  }
}

export const ASSET_ORIGIN = 'marlix-asset://localhost';

export function windowBridge(): WindowBridge | undefined {
  return typeof window !== 'undefined' ? window.__marlix : undefined;
}

export function createWindowTransport(bridge: WindowBridge): Transport {
  const invoke = (cmd: string, args?: Record<string, unknown>) => bridge.invoke(cmd, args ?? {});
  const hub = createEventHub(invoke);
  bridge.attach(hub);
  return {
    kind: 'window',
    invoke,
    invokeText: bridge.invokeText ? (cmd, args) => bridge.invokeText!(cmd, args ?? {}) : undefined,
    listen: hub.listen,
    assetUrl: (path) => ASSET_ORIGIN + encodeAssetPath(path),
  };
}
