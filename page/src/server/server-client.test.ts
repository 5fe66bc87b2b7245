// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { ServerClient, normalizeServerAddress, withTimestamp, type CredentialStore } from './server-client';

interface Sent {
  url: string;
  init: RequestInit;
}

class MemoryStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

class MemoryCredentials implements CredentialStore {
  map = new Map<string, string>();
  async get(n: string) {
    return this.map.get(n) ?? null;
  }
  async set(n: string, v: string) {
    this.map.set(n, v);
  }
  async delete(n: string) {
    this.map.delete(n);
  }
}

function reply(status: number, body: string, statusText = '') {
  return new Response(status === 204 ? null : body, { status, statusText });
}

let sent: Sent[];
let replies: Response[];
let local: MemoryStorage;
let session: MemoryStorage;
let creds: MemoryCredentials;

function client() {
  return new ServerClient({
    defaultServer: 'http://sim.test:18080/',
    fetch: async (url, init) => {
      sent.push({ url: String(url), init: init ?? {} });
      const next = replies.shift();
      if (!next) throw new TypeError('Failed to fetch');
      return next;
    },
    local,
    session,
    credentials: creds,
    now: () => 1700000000000,
  });
}

beforeEach(() => {
  sent = [];
  replies = [];
  local = new MemoryStorage();
  session = new MemoryStorage();
  creds = new MemoryCredentials();
});

describe('addresses', () => {
  it('are trimmed and lose every trailing slash; blanks give the default', () => {
    expect(normalizeServerAddress('  https://x.example/api/// ', 'd')).toBe('https://x.example/api');
    expect(normalizeServerAddress('   ', 'd')).toBe('d');
    const c = client();
    expect(c.getDefaultServer()).toBe('http://sim.test:18080');
    c.setServer(' http://other:1/// ');
    expect(c.getServer()).toBe('http://other:1');
    expect(local.getItem('nb_server')).toBe('http://other:1');
    expect(client().getServer()).toBe('http://other:1');
  });

  it('status reads carry a timestamp', () => {
    expect(withTimestamp('/api/recharge/orders', 5)).toBe('/api/recharge/orders?_t=5');
    expect(withTimestamp('/a?b=1', 5)).toBe('/a?b=1&_t=5');
  });
});

describe('requests', () => {
  it('send JSON with the token, ids encoded as one path segment, status reads uncached', async () => {
    session.setItem('nb_session_token', 'tok');
    const c = client();
    replies.push(reply(200, '{"status":"queued"}'));
    await c.getGenerateTask('a/b?c');
    expect(sent[0].url).toBe('http://sim.test:18080/api/generate/task/a%2Fb%3Fc?_t=1700000000000');
    expect(sent[0].init.cache).toBe('no-store');
    expect(sent[0].init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
  });

  it('a quote sends null for empty choices and 0 as 0', async () => {
    const c = client();
    replies.push(reply(200, '{"total_cost":0}'), reply(200, '{"total_cost":4}'));
    await c.quoteGenerateCost(2, '', undefined, null, 0);
    await c.quoteGenerateCost(2, 'xais', 'm', 'sp');
    expect(JSON.parse(String(sent[0].init.body))).toEqual({
      image_count: 2,
      backend: null,
      model: null,
      official_special_id: null,
      duration: 0,
    });
    expect(JSON.parse(String(sent[1].init.body)).duration).toBeNull();
  });

  it.each([
    [400, '{"detail":"用户名或密码错误","error":"x"}', 'Bad Request', '用户名或密码错误'],
    [402, '{"error":"积分不足"}', '', '积分不足'],
    [500, '<html>oops</html>', 'Internal Server Error', 'Internal Server Error'],
    [599, 'not json', '', 'HTTP 599'],
    [422, '{"detail":[{"msg":"bad"}]}', '', '[{"msg":"bad"}]'],
    [503, 'null', '', 'HTTP 503'],
  ])('an error reply %i %s fails with %j', async (status, body, statusText, text) => {
    const c = client();
    replies.push(reply(status, body, statusText));
    await expect(c.getBalance()).rejects.toThrow(text);
  });

  it('a 2xx body that is not JSON fails with the parser message; a lost connection with its own', async () => {
    const c = client();
    replies.push(reply(200, '<html>'));
    await expect(c.getBalance()).rejects.toThrow(SyntaxError);
    await expect(c.getBalance()).rejects.toThrow('Failed to fetch');
  });

  it.each([
    [200, '', null],
    [200, '<html>ok</html>', null],
    [200, '{"ok":true}', null],
    [204, '', null],
    [500, '{"detail":"退款失败"}', '退款失败'],
    [502, '<html>', 'HTTP 502'],
  ])('a refund answered %i %j counts by its status alone', async (status, body, failure) => {
    const c = client();
    replies.push(reply(status, body, status === 502 ? '' : 'x'));
    const refund = c.refundGenerateTask('T1');
    if (failure) await expect(refund).rejects.toThrow(failure);
    else await expect(refund).resolves.toBeNull();
    expect(sent[0].url).toBe('http://sim.test:18080/api/generate/refund');
    expect(JSON.parse(String(sent[0].init.body))).toEqual({ task_id: 'T1' });
  });

  it('a refund answered 401 still logs out', async () => {
    session.setItem('nb_session_token', 'tok');
    const c = client();
    replies.push(reply(401, ''));
    await expect(c.refundGenerateTask('T1')).rejects.toThrow('登录已过期，请重新登录');
    expect(c.isLoggedIn()).toBe(false);
  });

  it('a 401 anywhere forgets the token in every store', async () => {
    creds.map.set('nb_token', 'kept');
    session.setItem('nb_session_token', 'kept');
    local.setItem('nb_server', 'http://sim.test:18080');
    const c = client();
    await c.init();
    expect(c.isLoggedIn()).toBe(true);
    replies.push(reply(401, '{"detail":"登录已过期，请重新登录"}'));
    await expect(c.getRechargeOrders()).rejects.toThrow('登录已过期，请重新登录');
    await Promise.resolve();
    expect(c.isLoggedIn()).toBe(false);
    expect(creds.map.has('nb_token')).toBe(false);
    expect(session.getItem('nb_session_token')).toBeNull();
    expect(local.getItem('nb_server')).toBe('http://sim.test:18080');
    // Later requests go out without a token.
    replies.push(reply(200, '[]'));
    await c.getRechargeOrders();
    expect((sent[1].init.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it('an upload sends kind before the file and sets no content type', async () => {
    session.setItem('nb_session_token', 'tok');
    const c = client();
    replies.push(reply(200, '{"assetId":"A1","url":"u"}'));
    await c.uploadMedia(new File(['x'], 'ref 图.png', { type: 'image/png' }), 'references');
    const form = sent[0].init.body as FormData;
    expect([...form.keys()]).toEqual(['kind', 'file']);
    expect(form.get('kind')).toBe('references');
    expect((form.get('file') as File).name).toBe('ref 图.png');
    expect(sent[0].init.headers).toEqual({ Authorization: 'Bearer tok' });
  });

  it('reads the order list as a bare array or an object with orders', async () => {
    const c = client();
    replies.push(reply(200, '[{"order_id":"R1"}]'), reply(200, '{"orders":[{"order_id":"R2"}]}'));
    expect((await c.getRechargeOrders())[0].order_id).toBe('R1');
    expect((await c.getRechargeOrders())[0].order_id).toBe('R2');
  });
});

describe('log-in', () => {
  it('keeps the token for the session, remembers it only when asked, and forgets an earlier one otherwise', async () => {
    const c = client();
    await c.init();
    replies.push(reply(200, '{"token":"t1"}'));
    await c.login('demo', ' pw ', true);
    expect(JSON.parse(String(sent[0].init.body))).toEqual({ username: 'demo', password: ' pw ' });
    expect(session.getItem('nb_session_token')).toBe('t1');
    expect(creds.map.get('nb_token')).toBe('t1');

    replies.push(reply(200, '{"token":"t2"}'));
    await c.login('demo', 'pw', false);
    expect(c.getToken()).toBe('t2');
    expect(creds.map.has('nb_token')).toBe(false);
    expect(session.getItem('nb_session_token')).toBe('t2');
    // The remembered token never reaches web storage.
    expect([...local.map.values(), ...session.map.values()]).not.toContain('t1');
  });

  it('a remembered token wins over the session one; log-out forgets both and keeps the address', async () => {
    creds.map.set('nb_token', 'remembered');
    session.setItem('nb_session_token', 'session');
    const c = client();
    await c.init();
    expect(c.getToken()).toBe('remembered');
    c.setServer('http://x');
    c.logout();
    await Promise.resolve();
    expect(c.getToken()).toBeNull();
    expect(creds.map.size).toBe(0);
    expect(local.getItem('nb_server')).toBe('http://x');
  });

  it('a log-in while the store is still answering is not undone by its late answer', async () => {
    creds.map.set('nb_token', 'old');
    let release: () => void = () => undefined;
    const slow: CredentialStore = {
      get: () => new Promise((r) => (release = () => r('old'))),
      set: async () => undefined,
      delete: async () => undefined,
    };
    const c = new ServerClient({
      defaultServer: 'http://s',
      fetch: async () => reply(200, '{"token":"fresh"}'),
      local,
      session,
      credentials: slow,
    });
    const ready = c.init();
    await c.login('u', 'p', false);
    release();
    await ready;
    expect(c.getToken()).toBe('fresh');
  });
});
