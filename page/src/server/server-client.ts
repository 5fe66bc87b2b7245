// The page's one client of the maker's server: the address, the log-in token and its three stores, the shared
// failure rule, the log-out on any 401, and every endpoint the page calls. It retries and polls nothing; that is
// the calling screen's business. The token never goes to web storage beyond the session, nor to any log.
import { BUILD_SERVER_URL } from '../build-settings';
import { credentials as shellCredentials } from '../ipc';

export const EXPIRED_TEXT = '登录已过期，请重新登录';

const SERVER_KEY = 'nb_server';
const SESSION_TOKEN_KEY = 'nb_session_token';
const REMEMBERED_TOKEN_NAME = 'nb_token';

export interface CredentialStore {
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<unknown>;
  delete(name: string): Promise<unknown>;
}

export interface ServerClientOptions {
  defaultServer: string;
  fetch: typeof fetch;
  local: Pick<Storage, 'getItem' | 'setItem'>;
  session: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  credentials: CredentialStore;
  now?: () => number;
}

export interface RequestOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  cache?: RequestCache;
}

export interface LoginReply {
  token?: string;
  [key: string]: unknown;
}

export interface RechargeOrder {
  order_id?: string;
  status?: string;
  [key: string]: unknown;
}

/** Trimmed, without any trailing "/"; empty gives `fallback`. */
export function normalizeServerAddress(address: string | null | undefined, fallback: string): string {
  const text = (address ?? '').trim().replace(/\/+$/, '');
  return text || fallback;
}

export function withTimestamp(path: string, now: number = Date.now()): string {
  return `${path}${path.includes('?') ? '&' : '?'}_t=${now}`;
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

function asText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** The one failure text of an error reply: its `detail`, else its `error`, else "HTTP {status}". */
export function failureText(body: unknown, status: number): string {
  const record = body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  if (present(record.detail)) return asText(record.detail);
  if (present(record.error)) return asText(record.error);
  return `HTTP ${status}`;
}

export class ServerClient {
  private readonly options: ServerClientOptions;
  private readonly defaultServer: string;
  private server: string;
  private token: string | null = null;
  private remembered: string | null = null;
  private sessionChanges = 0;

  constructor(options: ServerClientOptions) {
    this.options = options;
    this.defaultServer = normalizeServerAddress(options.defaultServer, '');
    this.server = normalizeServerAddress(options.local.getItem(SERVER_KEY), this.defaultServer);
  }

  /**
   * Loads the remembered token from the credential store. The log-in screen waits for it before its first check;
   * a log-in or log-out in the meantime wins over what the store answers.
   */
  init(): Promise<void> {
    const session = this.sessionChanges;
    this.ready = this.options.credentials
      .get(REMEMBERED_TOKEN_NAME)
      .then(
        (token) => token || null,
        () => null,
      )
      .then((token) => {
        if (session !== this.sessionChanges) return;
        this.remembered = token;
        this.token = null;
        this.getToken();
      });
    return this.ready;
  }

  /** Settles once the remembered token has been looked up. */
  ready: Promise<void> = Promise.resolve();

  setServer(address: string): void {
    this.server = normalizeServerAddress(address, this.defaultServer);
    this.options.local.setItem(SERVER_KEY, this.server);
  }

  getServer(): string {
    return this.server;
  }

  getDefaultServer(): string {
    return this.defaultServer;
  }

  getToken(): string | null {
    if (!this.token) this.token = this.remembered || this.options.session.getItem(SESSION_TOKEN_KEY) || null;
    return this.token;
  }

  isLoggedIn(): boolean {
    return !!this.getToken();
  }

  logout(): void {
    this.sessionChanges += 1;
    this.token = null;
    this.remembered = null;
    this.options.session.removeItem(SESSION_TOKEN_KEY);
    this.options.credentials.delete(REMEMBERED_TOKEN_NAME).catch(() => undefined);
  }

  async login(username: string, password: string, remember = false): Promise<LoginReply> {
    const reply = await this.post<LoginReply>('/api/auth/login', { username, password });
    const token = typeof reply?.token === 'string' && reply.token ? reply.token : null;
    this.sessionChanges += 1;
    this.token = token;
    if (token) this.options.session.setItem(SESSION_TOKEN_KEY, token);
    else this.options.session.removeItem(SESSION_TOKEN_KEY);
    // Without a credential store (no Secret Service) "remember" simply does not persist.
    if (remember && token) {
      this.remembered = token;
      await this.options.credentials.set(REMEMBERED_TOKEN_NAME, token).catch(() => undefined);
    } else {
      this.remembered = null;
      await this.options.credentials.delete(REMEMBERED_TOKEN_NAME).catch(() => undefined);
    }
    return reply;
  }

  withTimestamp(path: string): string {
    return withTimestamp(path, (this.options.now ?? Date.now)());
  }

  request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', ...options.headers };
    return this.send<T>(path, { method: options.method, body: options.body, cache: options.cache }, headers);
  }

  // `readReply` false: a 2xx ends the call whatever its body holds (none, empty, not JSON).
  private async send<T>(
    path: string,
    init: RequestInit,
    headers: Record<string, string>,
    readReply = true,
  ): Promise<T> {
    const token = this.getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await this.options.fetch(`${this.server}${path}`, { ...init, headers });
    if (response.status === 401) {
      this.logout();
      throw new Error(EXPIRED_TEXT);
    }
    const text = await response.text();
    if (!response.ok) {
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        body = { detail: response.statusText };
      }
      throw new Error(failureText(body, response.status));
    }
    if (!readReply) return null as T;
    return JSON.parse(text) as T;
  }

  private post<T>(path: string, body: unknown): Promise<T> {
    return this.request<T>(path, { method: 'POST', body: JSON.stringify(body) });
  }

  private read<T>(path: string): Promise<T> {
    return this.request<T>(this.withTimestamp(path), { method: 'GET', cache: 'no-store' });
  }

  getBalance(): Promise<{ credits?: unknown; [key: string]: unknown }> {
    return this.request('/api/auth/me', { method: 'GET' });
  }

  quoteGenerateCost(
    imageCount: number,
    backend?: string | null,
    model?: string | null,
    officialSpecialId?: string | null,
    duration?: number | null,
  ): Promise<{ total_cost?: unknown; [key: string]: unknown }> {
    return this.post('/api/generate/quote', {
      image_count: imageCount,
      backend: backend || null,
      model: model || null,
      official_special_id: officialSpecialId || null,
      duration: duration ?? null,
    });
  }

  uploadMedia(file: Blob & { name?: string }, kind = 'originals'): Promise<{ assetId?: string; url?: string }> {
    const form = new FormData();
    form.append('kind', kind);
    form.append('file', file, file.name ?? 'file');
    return this.send('/api/media/upload', { method: 'POST', body: form }, {});
  }

  createGenerateTask(body: unknown): Promise<Record<string, unknown>> {
    return this.post('/api/generate/task', body);
  }

  getGenerateTask(taskId: string): Promise<Record<string, unknown>> {
    return this.read(`/api/generate/task/${encodeURIComponent(taskId)}`);
  }

  // Any 2xx ends a refund (204, an empty or non-JSON 200 included): failing it would leave the caller thinking the
  // charge stands and offer the refund again.
  refundGenerateTask(taskId: string): Promise<null> {
    const init = { method: 'POST', body: JSON.stringify({ task_id: taskId }) };
    return this.send('/api/generate/refund', init, { 'Content-Type': 'application/json' }, false);
  }

  getOfficialSpecials(): Promise<unknown> {
    return this.request('/api/official-specials', { method: 'GET' });
  }

  getModelCapabilities(): Promise<unknown> {
    return this.request('/api/models/capabilities', { method: 'GET' });
  }

  calculateRecharge(amount: number): Promise<{ price_yuan?: unknown; discount_rate?: unknown }> {
    return this.post('/api/recharge/calculate', { amount });
  }

  createOrder(amount: number): Promise<{ order_id?: string; qr_code?: string; [key: string]: unknown }> {
    return this.post('/api/recharge/create', { amount });
  }

  queryOrderStatus(orderId: string): Promise<{ status?: unknown; [key: string]: unknown }> {
    return this.read(`/api/recharge/status/${encodeURIComponent(orderId)}`);
  }

  /** The order list, as a bare array or as the `orders` member of an object. */
  async getRechargeOrders(): Promise<RechargeOrder[]> {
    const reply = await this.read<unknown>('/api/recharge/orders');
    if (Array.isArray(reply)) return reply as RechargeOrder[];
    const orders = (reply as { orders?: unknown } | null)?.orders;
    return Array.isArray(orders) ? (orders as RechargeOrder[]) : [];
  }
}

function browserStorage(kind: 'localStorage' | 'sessionStorage'): Storage {
  return window[kind];
}

/** The page's one instance, shared by every screen. */
export const serverClient = new ServerClient({
  defaultServer: BUILD_SERVER_URL,
  fetch: (input, init) => fetch(input, init),
  local: browserStorage('localStorage'),
  session: browserStorage('sessionStorage'),
  credentials: shellCredentials,
});
