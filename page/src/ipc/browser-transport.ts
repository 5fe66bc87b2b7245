// In a browser beside marlix-browser-host: one WebSocket carries events and, once open, the invocations and their
// replies too, so that a page with many long commands pending does not run out of the browser's six connections
// per origin, and replies and events arrive in the order the host sent them. POST /ipc/{command} is the fallback
// while no socket can be had.
import { createEventHub } from './event-hub';
import { encodeAssetPath, errorText, type Transport } from './transport';

const TOKEN_KEY = 'marlix.hostToken';
/** The host closes an event socket with this code when its subscriber fell behind and events were dropped. */
export const FELL_BEHIND_CODE = 4001;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
  /** Wants the value's JSON text rather than the parsed value. */
  text?: boolean;
}

// The host writes a successful reply as {"reply":N,"ok":true,"value":…} or {"ok":true,"value":…}: the value's text
// is what follows the first "value" key up to the closing brace.
function valueText(frame: string): string {
  const key = '"value":';
  const at = frame.indexOf(key);
  const end = frame.lastIndexOf('}');
  return at < 0 || end < at ? 'null' : frame.slice(at + key.length, end);
}

interface SocketLike {
  readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: { code?: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface BrowserTransportOptions {
  origin: string;
  token: string;
  fetch?: typeof fetch;
  openSocket?: (url: string) => SocketLike;
  /**
   * Called once a socket closed for falling behind is open again: events were missed, so what the page shows must
   * be read anew.
   */
  onResync?: () => void;
}

/** The host's token: from "?token=" on first load, then kept for the tab's life. */
export function hostToken(): string {
  const fromUrl = new URLSearchParams(window.location.search).get('token');
  if (fromUrl) {
    window.sessionStorage.setItem(TOKEN_KEY, fromUrl);
    return fromUrl;
  }
  return window.sessionStorage.getItem(TOKEN_KEY) ?? '';
}

export function createBrowserTransport(options: BrowserTransportOptions): Transport {
  const doFetch = options.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const openSocket = options.openSocket ?? ((url: string) => new WebSocket(url) as unknown as SocketLike);
  const pending = new Map<number, Pending>();
  const hub = createEventHub((cmd, args) => invoke(cmd, args));
  let nextId = 1;
  let socket: SocketLike | null = null;
  let opening: Promise<SocketLike | null> | null = null;

  const connect = (): Promise<SocketLike | null> => {
    if (socket && socket.readyState === 1) return Promise.resolve(socket);
    if (opening) return opening;
    const wsOrigin = options.origin.replace(/^http/, 'ws');
    opening = new Promise((resolve) => {
      const s = openSocket(`${wsOrigin}/ipc/events?token=${encodeURIComponent(options.token)}`);
      s.onopen = () => {
        socket = s;
        opening = null;
        resolve(s);
      };
      s.onerror = () => undefined;
      s.onclose = (ev) => {
        if (socket === s) socket = null;
        opening = null;
        for (const [id, p] of pending) {
          pending.delete(id);
          p.reject('与 marlix-browser-host 的连接已断开');
        }
        resolve(null);
        if (ev?.code === FELL_BEHIND_CODE) {
          void connect().then((again) => {
            if (again) options.onResync?.();
          });
        }
      };
      s.onmessage = (ev) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(String(ev.data));
        } catch {
          console.error('marlix-browser-host sent a frame that is not JSON:', String(ev.data).slice(0, 200));
          return;
        }
        const frame = parsed as {
          event?: string;
          payload?: unknown;
          reply?: number;
          ok?: boolean;
          value?: unknown;
          error?: string;
        };
        if (typeof frame.reply === 'number') {
          const p = pending.get(frame.reply);
          if (!p) return;
          pending.delete(frame.reply);
          if (frame.ok) p.resolve(p.text ? valueText(String(ev.data)) : frame.value);
          else p.reject(frame.error ?? '');
          return;
        }
        if (typeof frame.event === 'string') hub.deliver(frame.event, frame.payload);
      };
    });
    return opening;
  };

  const invokeHttp = async (cmd: string, args: Record<string, unknown>, text = false): Promise<unknown> => {
    let response: Response;
    try {
      response = await doFetch(`${options.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${options.token}` },
        body: JSON.stringify(args),
      });
    } catch (e) {
      throw errorText(e);
    }
    const raw = await response.text();
    const body = JSON.parse(raw) as { ok: boolean; value?: unknown; error?: string };
    if (body.ok) return text ? valueText(raw) : body.value;
    throw body.error ?? `HTTP ${response.status}`;
  };

  const sendOver = (s: SocketLike, cmd: string, args: Record<string, unknown>, text: boolean): Promise<unknown> => {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, text });
      s.send(JSON.stringify({ id, cmd, args }));
    });
  };

  const invoke = async (cmd: string, args: Record<string, unknown> = {}, text = false): Promise<unknown> => {
    // On an open socket the request leaves in the caller's own turn: a click's command is then on its way
    // while the page renders what the click changed, instead of after it.
    if (socket && socket.readyState === 1) return sendOver(socket, cmd, args, text);
    const s = await connect();
    if (!s) return invokeHttp(cmd, args, text);
    return sendOver(s, cmd, args, text);
  };

  return {
    kind: 'browser',
    invoke: (cmd, args) => invoke(cmd, args),
    invokeText: (cmd, args) => invoke(cmd, args, true) as Promise<string>,
    listen: hub.listen,
    assetUrl: (path) => `${options.origin}/asset${encodeAssetPath(path)}?token=${encodeURIComponent(options.token)}`,
  };
}
