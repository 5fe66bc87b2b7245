// The transport the page runs on, chosen once: the window's bridge when present, else the browser host.
import { createBrowserTransport, hostToken } from './browser-transport';
import { errorText, type EventHandler, type PageEvent, type Transport, type Unlisten } from './transport';
import { createWindowTransport, windowBridge } from './window-transport';

export type { EventHandler, PageEvent, Transport, Unlisten };
export { errorText };

let active: Transport | null = null;

function transport(): Transport {
  if (!active) {
    const bridge = windowBridge();
    active = bridge
      ? createWindowTransport(bridge)
      : createBrowserTransport({
          origin: window.location.origin,
          token: hostToken(),
          // Events were dropped while the page fell behind; reading everything anew is what shows the truth.
          onResync: () => window.location.reload(),
        });
  }
  return active;
}

/** For tests: run the page against a transport of their own. */
export function useTransport(t: Transport | null): void {
  active = t;
}

export function transportKind(): Transport['kind'] {
  return transport().kind;
}

/**
 * Whether a shell answers the extension commands: the window, or marlix-browser-host (which the page reaches with
 * its token). A page opened in a plain browser has neither, and its title bar does nothing.
 */
export function hasShell(): boolean {
  return !!windowBridge() || !!hostToken();
}

/** Calls a command; resolves with its JSON value, rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

/** Receives the named event until the returned function is called. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return transport().listen(event, handler as EventHandler);
}

/** The address under which the view can load the local file at `path` (previews, videos). */
export function assetUrl(path: string): string {
  return transport().assetUrl(path);
}

export * from './extensions';
