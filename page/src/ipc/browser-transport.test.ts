import { describe, expect, it } from 'vitest';
import { createBrowserTransport, FELL_BEHIND_CODE } from './browser-transport';
import { encodeAssetPath } from './transport';

class FakeSocket {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code?: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  send(data: string) {
    this.sent.push(data);
  }
  close(code = 1005) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(value: unknown) {
    this.onmessage?.({ data: JSON.stringify(value) });
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('browser transport', () => {
  it('sends invocations over the socket at once and matches replies by id, events in between', async () => {
    const socket = new FakeSocket();
    const t = createBrowserTransport({ origin: 'http://127.0.0.1:9', token: 'tk', openSocket: () => socket });
    const seen: string[] = [];
    const listening = t.listen('batch-item-event', (e) => seen.push(JSON.stringify(e.payload)));
    socket.open();
    await tick();
    const listenCall = JSON.parse(socket.sent[0]);
    expect(listenCall).toEqual({ id: 1, cmd: 'events|listen', args: { event: 'batch-item-event' } });
    socket.frame({ reply: 1, ok: true, value: 5 });
    await listening;

    const a = t.invoke('count_images', { dir: '/x' });
    const b = t.invoke('nope');
    // On an open socket both left in this turn, before anything the caller does next.
    expect(socket.sent.slice(1).map((f) => JSON.parse(f).cmd)).toEqual(['count_images', 'nope']);
    await tick();
    socket.frame({ event: 'batch-item-event', payload: { type: 'item_started', index: 0 } });
    socket.frame({ reply: 3, ok: false, error: 'Command nope not found' });
    socket.frame({ reply: 2, ok: true, value: 3 });
    await expect(a).resolves.toBe(3);
    await expect(b).rejects.toBe('Command nope not found');
    expect(seen).toEqual(['{"type":"item_started","index":0}']);
  });

  it('falls back to POST /ipc/{command} without a socket, and fails pending calls when it closes', async () => {
    const socket = new FakeSocket();
    const calls: { url: string; init: RequestInit }[] = [];
    const fakeFetch = (async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return { status: 200, text: async () => JSON.stringify({ ok: true, value: null }) } as Response;
    }) as unknown as typeof fetch;
    const t = createBrowserTransport({
      origin: 'http://127.0.0.1:9',
      token: 'tk',
      fetch: fakeFetch,
      openSocket: () => socket,
    });
    const first = t.invoke('window|minimize');
    socket.close();
    await expect(first).resolves.toBeNull();
    expect(calls[0].url).toBe('http://127.0.0.1:9/ipc/window%7Cminimize');
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer tk');
  });

  it('hands over a value as the JSON text the host wrote, over the socket and over HTTP', async () => {
    const written = '[{"params":{"seed":9007199254740993,"scale":2.0,"note":"value: }"}}]';
    const socket = new FakeSocket();
    const t = createBrowserTransport({ origin: 'http://127.0.0.1:9', token: 'tk', openSocket: () => socket });
    const overSocket = t.invokeText!('canvas_list_versions', { id: 'c' });
    socket.open();
    await tick();
    socket.onmessage?.({ data: `{"reply":1,"ok":true,"value":${written}}` });
    await expect(overSocket).resolves.toBe(written);

    const closed = new FakeSocket();
    const overHttp = createBrowserTransport({
      origin: 'http://127.0.0.1:9',
      token: 'tk',
      fetch: (async () => ({ status: 200, text: async () => `{"ok":true,"value":${written}}` }) as Response) as unknown as typeof fetch,
      openSocket: () => closed,
    }).invokeText!('canvas_list_versions', { id: 'c' });
    closed.close();
    await expect(overHttp).resolves.toBe(written);
  });
});

describe('a subscriber that fell behind', () => {
  it('reconnects at once and has the page read anew, only for the fell-behind code', async () => {
    const sockets: FakeSocket[] = [];
    let resyncs = 0;
    const t = createBrowserTransport({
      origin: 'http://127.0.0.1:9',
      token: 'tk',
      openSocket: () => {
        sockets.push(new FakeSocket());
        return sockets[sockets.length - 1];
      },
      onResync: () => resyncs++,
    });
    const seen: unknown[] = [];
    const listening = t.listen('batch-item-event', (e) => seen.push(e.payload));
    sockets[0].open();
    await tick();
    sockets[0].frame({ reply: 1, ok: true, value: 1 });
    await listening;

    sockets[0].close(FELL_BEHIND_CODE);
    expect(sockets).toHaveLength(2);
    expect(resyncs).toBe(0);
    sockets[1].open();
    await tick();
    expect(resyncs).toBe(1);
    sockets[1].frame({ event: 'batch-item-event', payload: 7 });
    expect(seen).toEqual([7]);

    // Any other close waits for the next call to connect again, and reloads nothing.
    sockets[1].close(1006);
    await tick();
    expect(sockets).toHaveLength(2);
    expect(resyncs).toBe(1);
  });
});

describe('asset addresses', () => {
  it('encodes each segment once', () => {
    expect(encodeAssetPath('/home/u/a b/结果#1?.png')).toBe('/home/u/a%20b/%E7%BB%93%E6%9E%9C%231%3F.png');
    const t = createBrowserTransport({ origin: 'http://127.0.0.1:9', token: 't k', openSocket: () => new FakeSocket() });
    expect(t.assetUrl('/a/b.png')).toBe('http://127.0.0.1:9/asset/a/b.png?token=t%20k');
  });
});
