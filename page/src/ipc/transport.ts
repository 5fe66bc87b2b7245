// What a transport offers the rest of the page. Screens never use one directly: they go through ./index.ts.

export interface PageEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: PageEvent<T>) => void;
export type Unlisten = () => Promise<void>;

export interface Transport {
  readonly kind: 'window' | 'browser';
  /** Resolves with the command's JSON value; rejects with its error text (a string). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Like invoke, but resolves with the value's JSON text as the core wrote it (numbers as written). */
  invokeText?(cmd: string, args?: Record<string, unknown>): Promise<string>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  /** The address under which the view may load a local file. */
  assetUrl(path: string): string;
}

/** One encodeURIComponent per path segment: "/a b/c#.png" -> "/a%20b/c%23.png". */
export function encodeAssetPath(path: string): string {
  return path
    .split('/')
    .map((segment) => encodeURIComponent(segment))
    .join('/');
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}
