// The window's injected bridge script, run as the window runs it, with the page's transport on top: commands as
// script messages, events through the page's one event hub, errors as text.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import webView from '../../../src/shell/gtk/web_view.cpp?raw';
import { createWindowTransport, type WindowBridge } from './window-transport';

const bridgeScript = webView.slice(webView.indexOf('R"JS(') + 5, webView.indexOf(')JS"'));

interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

type Marlix = WindowBridge & { _emit(name: string, payload: string): void };

let posted: Posted[];
let answer: (call: Posted) => unknown;
let view: { webkit: unknown; __marlix?: Marlix };

beforeEach(() => {
  posted = [];
  answer = () => null;
  const postMessage = async (text: string) => {
    const call = JSON.parse(text) as Posted;
    posted.push(call);
    const value = answer(call);
    if (value instanceof Error) throw value;
    return JSON.stringify(value);
  };
  // A window of its own for each test: the script defines __marlix on it for good, as in the window.
  view = { webkit: { messageHandlers: { marlix: { postMessage } } } };
  new Function('window', bridgeScript)(view);
});

afterEach(() => {
  vi.restoreAllMocks();
});

const marlix = () => view.__marlix as Marlix;

describe('window transport', () => {
  it('subscribes through the shell, hears events in order, isolates a failing handler and unsubscribes', async () => {
    answer = (call) => (call.cmd === 'events|listen' ? 7 : null);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const t = createWindowTransport(marlix());
    const seen: unknown[] = [];
    await t.listen('sidecar-log', () => {
      throw new Error('a broken screen');
    });
    const stop = await t.listen('sidecar-log', (e) => seen.push(e.payload));
    // What the window's own tests use: listening on the bridge reaches the same hub.
    const direct: unknown[] = [];
    await marlix().listen('sidecar-log', (e) => direct.push(e.event));
    marlix()._emit('sidecar-log', '{"n":1}');
    marlix()._emit('sidecar-log', '{"n":2}');
    marlix()._emit('batch-item-event', '{"n":3}');
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
    expect(direct).toEqual(['sidecar-log', 'sidecar-log']);
    expect(logged).toHaveBeenCalledTimes(2);
    await stop();
    await stop();
    marlix()._emit('sidecar-log', '{"n":4}');
    expect(seen).toHaveLength(2);
    expect(posted.filter((c) => c.cmd === 'events|unlisten')).toEqual([
      { cmd: 'events|unlisten', args: { event: 'sidecar-log', eventId: 7 } },
    ]);
  });

  it('answers commands with their JSON value and fails them with the error text', async () => {
    answer = (call) => (call.cmd === 'count_images' ? 3 : new Error('Command nope not found'));
    const t = createWindowTransport(marlix());
    await expect(t.invoke('count_images', { dir: '/x' })).resolves.toBe(3);
    await expect(t.invoke('nope')).rejects.toBe('Command nope not found');
    expect(posted).toEqual([
      { cmd: 'count_images', args: { dir: '/x' } },
      { cmd: 'nope', args: {} },
    ]);
  });

  it('keeps no listener whose subscription the shell refused, and drops events before the page attaches', async () => {
    marlix()._emit('sidecar-log', '{"n":0}');
    await expect(marlix().listen('sidecar-log', () => undefined)).rejects.toBeTruthy();
    answer = () => new Error('not allowed');
    const t = createWindowTransport(marlix());
    const seen: unknown[] = [];
    await expect(t.listen('sidecar-log', (e) => seen.push(e.payload))).rejects.toBe('not allowed');
    marlix()._emit('sidecar-log', '{"n":1}');
    expect(seen).toEqual([]);
  });
});
