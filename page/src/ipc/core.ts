// The transport the page runs on, chosen once: the window's bridge when present, else the browser host.
import { createBrowserTransport, hostToken } from './browser-transport';
import type { CommandArgsParam, CommandName, CommandReply, EventName, Events } from './commands';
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

// Inside the window the bridge hands events to the page's hub from the moment the page starts, so that anyone
// listening through window.__marlix is heard too.
if (windowBridge()) transport();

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
export function invoke<K extends CommandName>(cmd: K, ...[args]: CommandArgsParam<K>): Promise<CommandReply<K>> {
  return transport().invoke(cmd, args ?? {}) as Promise<CommandReply<K>>;
}

/**
 * Calls a command; resolves with its value as the JSON text the core wrote, for callers that read numbers
 * JSON.parse would round (big integers, 2.0).
 */
export async function invokeText<K extends CommandName>(cmd: K, ...[args]: CommandArgsParam<K>): Promise<string> {
  const t = transport();
  if (t.invokeText) return t.invokeText(cmd, args ?? {});
  return JSON.stringify(await t.invoke(cmd, args ?? {}));
}

/** Receives the named event until the returned function is called. */
export function listen<E extends EventName>(event: E, handler: EventHandler<Events[E]>): Promise<Unlisten> {
  return transport().listen(event, handler as EventHandler);
}

/**
 * Any name, unchecked: only for the bridge check page, which calls what its user types and watches events of its
 * own. The product's screens use `invoke` and `listen`.
 */
export const unchecked = {
  invoke: (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => transport().invoke(cmd, args),
  listen: (event: string, handler: EventHandler): Promise<Unlisten> => transport().listen(event, handler),
};

/** The address under which the view can load the local file at `path` (previews, videos). */
export function assetUrl(path: string): string {
  return transport().assetUrl(path);
}

export * from './extensions';
