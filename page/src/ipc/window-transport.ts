// Inside the window: the bridge script the window injects (window.__marlix) carries commands as WebKit script
// messages with a reply and delivers events; every payload crosses as JSON text.
import { encodeAssetPath, type EventHandler, type Transport, type Unlisten } from './transport';

interface WindowBridge {
  transport: 'window';
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: EventHandler): Promise<Unlisten>;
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
  return {
    kind: 'window',
    invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
    listen: (event, handler) => bridge.listen(event, handler),
    assetUrl: (path) => ASSET_ORIGIN + encodeAssetPath(path),
  };
}
