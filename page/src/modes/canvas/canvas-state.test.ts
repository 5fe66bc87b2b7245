// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport, type Transport } from '../../ipc';
import type { CanvasDocSummary, CanvasDocument } from '../../ipc/records';
import { CanvasSaver } from './autosave';
import { createCanvasDocument, readCanvasDocument, stringifyJsonKeepingNumbers, withNewId, writeCanvasDocument } from './model';
import { createCanvasPlatform } from './platform';
import { createCanvasRunner } from './runs';
import { canvasReducer, initialCanvasState, isBusy } from './state';
import { createCanvasStore } from './store';

const titled = (doc: CanvasDocument, title: string): CanvasDocument => ({ ...doc, title });

describe('undo and redo', () => {
  it('51 changes undo only 50, and redo brings them back', () => {
    let s = initialCanvasState();
    const first = s.doc;
    for (let k = 1; k <= 51; k += 1) s = canvasReducer(s, { type: 'commit', doc: titled(s.doc, `t${k}`) });
    for (let k = 0; k < 51; k += 1) s = canvasReducer(s, { type: 'undo' });
    expect(s.doc.title).toBe('t1');
    expect(s.doc).not.toBe(first);
    expect(s.redo).toHaveLength(50);
    s = canvasReducer(s, { type: 'redo' });
    expect(s.doc.title).toBe('t2');
    s = canvasReducer(s, { type: 'commit', doc: titled(s.doc, 'new') });
    expect(s.redo).toHaveLength(0);
  });

  it('another document clears the selection and the version list; a drag commits the document from before it', () => {
    let s = canvasReducer(initialCanvasState(), { type: 'select', selected: ['a'], current: { type: 'node', id: 'a' } });
    s = canvasReducer(s, { type: 'versions', versions: [] });
    const before = s.doc;
    s = canvasReducer(s, { type: 'live', doc: titled(before, 'moving') });
    s = canvasReducer(s, { type: 'commit-from', before, doc: titled(before, 'moved') });
    expect(s.undo).toEqual([before]);
    expect(s.selected).toEqual(['a']);
    s = canvasReducer(s, { type: 'commit', doc: createCanvasDocument('other') });
    expect([s.selected, s.versions, s.current]).toEqual([[], null, null]);
  });
});

function summary(json: string): CanvasDocSummary {
  const d = JSON.parse(json) as CanvasDocument;
  return { id: d.id, title: d.title, updated_at: 'now' };
}

describe('automatic save', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('two changes 500 ms apart store once, 800 ms after the second', async () => {
    const saved: string[] = [];
    const saver = new CanvasSaver({ save: async (j) => (saved.push(j), summary(j)), onAutosaveError: () => {} });
    const doc = createCanvasDocument('a');
    saver.change(doc);
    await vi.advanceTimersByTimeAsync(500);
    saver.change(titled(doc, 'b'));
    await vi.advanceTimersByTimeAsync(799);
    expect(saved).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved.map((j) => JSON.parse(j).title)).toEqual(['b']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(saved).toHaveLength(1);
  });

  it('a failed save stays pending and is tried again; flush stores it at once', async () => {
    const errors: string[] = [];
    let refuse = 2;
    const saved: string[] = [];
    const saver = new CanvasSaver({
      save: async (j) => {
        if (refuse-- > 0) throw '磁盘已满';
        saved.push(j);
        return summary(j);
      },
      onAutosaveError: (t) => errors.push(t),
    });
    saver.change(createCanvasDocument('kept'));
    await vi.advanceTimersByTimeAsync(800);
    expect(errors).toEqual(['自动保存失败: 磁盘已满']);
    expect(saver.pending).toBe(true);
    await vi.advanceTimersByTimeAsync(1600);
    expect(errors).toHaveLength(2);
    expect(await saver.flush()).toBe(true);
    expect(saved.map((j) => JSON.parse(j).title)).toEqual(['kept']);
  });

  it('a large change on a page without idle moments is written a step per task; a newer change stops those steps', async () => {
    // No idle moment ever comes, and every clock reading is a millisecond later: a step writes four records.
    vi.stubGlobal('requestIdleCallback', () => 1);
    vi.stubGlobal('cancelIdleCallback', () => {});
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (clock += 1));
    try {
      const saved: string[] = [];
      const saver = new CanvasSaver({ save: async (j) => (saved.push(j), summary(j)), onAutosaveError: () => {} });
      const cards = (title: string): CanvasDocument => ({
        ...createCanvasDocument(title),
        nodes: Array.from({ length: 12 }, (_, k) => ({ id: `n${k}`, kind: 'text', params: { text: `${title} ${k}` }, position: { x: k, y: 0 } })),
      });
      saver.change(cards('first'));
      await vi.advanceTimersByTimeAsync(800);
      await vi.advanceTimersToNextTimerAsync();
      expect([saved.length, saver.pending]).toEqual([0, true]);
      const newer = cards('newer');
      saver.change(newer);
      await vi.runAllTimersAsync();
      expect(saved).toEqual([writeCanvasDocument(structuredClone(newer))]);
      expect(saver.pending).toBe(false);
    } finally {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });

  it('saves land in the order asked, and a busy mode waits', async () => {
    const order: string[] = [];
    let release: () => void = () => {};
    const saver = new CanvasSaver({
      save: (j) => {
        const title = JSON.parse(j).title as string;
        if (title === 'slow') return new Promise((r) => (release = () => (order.push(title), r(summary(j)))));
        order.push(title);
        return Promise.resolve(summary(j));
      },
      onAutosaveError: () => {},
    });
    const doc = createCanvasDocument('slow');
    saver.change(doc);
    await vi.advanceTimersByTimeAsync(800);
    const newer = titled(doc, 'newer');
    saver.change(newer);
    const explicit = saver.saveNow(newer);
    release();
    await explicit;
    expect(order).toEqual(['slow', 'newer']);
    saver.setBusy(true);
    saver.change(titled(doc, 'while busy'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(order).toHaveLength(2);
    saver.setBusy(false);
    await vi.advanceTimersByTimeAsync(800);
    expect(order).toEqual(['slow', 'newer', 'while busy']);
  });
});

// A transport that answers each command from a script, recording what was sent.
function scriptedTransport(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const transport: Transport = {
    kind: 'browser',
    invoke: (cmd, args = {}) => (calls.push({ cmd, args }), answer(cmd, args)),
    listen: async () => async () => {},
    assetUrl: (p) => `asset:${p}`,
  };
  return { transport, calls };
}

describe('node runs', () => {
  afterEach(() => useTransport(null));

  it('a failed reload after a run stays busy and never stores the page copy over the result', async () => {
    const start = createCanvasDocument('run');
    const doc: CanvasDocument = {
      ...start,
      nodes: [{ id: 'a', kind: 'text_to_image', params: { prompt: 'p', big: 1 }, position: { x: 0, y: 0 } }],
    };
    let stored = writeCanvasDocument(doc);
    let loadFailures = 1;
    let busyDuringRetry = false;
    const store = createCanvasStore({ ...initialCanvasState(), doc });
    const { transport, calls } = scriptedTransport(async (cmd, args) => {
      if (cmd === 'canvas_save_doc') {
        stored = args.json as string;
        return summary(stored);
      }
      if (cmd === 'canvas_run_node') {
        // The core stores the result itself at the end of the run.
        const read = readCanvasDocument(stored);
        if (!read.ok) throw read.message;
        const result = { ...read.doc.nodes[0], params: { ...read.doc.nodes[0].params, result_path: '/out.png', run_status: 'succeeded' } };
        stored = writeCanvasDocument({ ...read.doc, nodes: [result] });
        return { nodeId: 'a', success: true, message: '', resultPath: '/out.png', resultUrl: null, cloudTaskId: 't', creditsCost: 2 };
      }
      if (cmd === 'canvas_load_doc') {
        if (loadFailures-- > 0) throw '连接中断';
        return stored;
      }
      throw new Error(`unexpected ${cmd}`);
    });
    useTransport(transport);
    const platform = createCanvasPlatform();
    const saver = new CanvasSaver({ save: platform.saveDoc, onAutosaveError: () => {} });
    store.subscribe(() => saver.change(store.getState().doc));
    const runner = createCanvasRunner(store, saver, {
      ...platform,
      connection: () => ({ cloudServer: 'http://server', token: 'tk' }),
      wait: async () => {
        busyDuringRetry = isBusy(store.getState());
      },
    });

    const outcome = await runner.runCanvasNodes(null);
    expect(outcome).toBeUndefined();
    expect(busyDuringRetry).toBe(true);
    const state = store.getState();
    expect(state.notice).toBe('画布运行完成，共 1 个节点');
    expect(state.queue).toEqual([expect.objectContaining({ nodeId: 'a', status: 'succeeded', creditsCost: 2 })]);
    expect(state.doc.nodes[0].params).toMatchObject({ result_path: '/out.png', run_status: 'succeeded' });
    expect(isBusy(state)).toBe(false);
    expect(await saver.flush()).toBe(true);
    const saves = calls.filter((c) => c.cmd === 'canvas_save_doc');
    expect(saves).toHaveLength(1);
    expect(JSON.parse(stored).nodes[0].params.result_path).toBe('/out.png');
    expect(calls.find((c) => c.cmd === 'canvas_run_node')!.args.input).toMatchObject({
      canvasId: doc.id,
      nodeId: 'a',
      cloudServer: 'http://server',
      token: 'tk',
      promptOverride: null,
    });
  });

  it.each([
    ['a reply with success false', 'reply', '画布运行已停止：节点 a 运行失败: 服务端错误'],
    ['a failing command', 'throw', '画布运行已停止：缺少提示词'],
  ])('%s stops the run-all and marks the rest not submitted', async (_name, how, notice) => {
    const doc: CanvasDocument = {
      ...createCanvasDocument('x'),
      nodes: ['a', 'b'].map((id) => ({ id, kind: 'text_to_image' as const, params: {}, position: { x: 0, y: 0 } })),
    };
    let stored = writeCanvasDocument(doc);
    const store = createCanvasStore({ ...initialCanvasState(), doc });
    const saver = new CanvasSaver({ save: async (j) => ((stored = j), summary(j)), onAutosaveError: () => {} });
    const runner = createCanvasRunner(store, saver, {
      loadDoc: async () => stored,
      runNode: async (input) => {
        if (how === 'throw') throw '缺少提示词';
        return { nodeId: input.nodeId, success: false, message: '服务端错误', resultPath: null, resultUrl: null, cloudTaskId: null, creditsCost: null };
      },
      connection: () => ({ cloudServer: '', token: '' }),
    });
    await runner.runCanvasNodes(null);
    const s = store.getState();
    expect(s.notice).toBe(notice);
    expect(s.queue.map((e) => e.status)).toEqual(['failed', 'stopped']);
    if (how === 'throw') expect(s.doc.nodes[0].params).toMatchObject({ run_status: 'failed', run_error: '缺少提示词' });
  });

  it('a stop during the first of three nodes leaves the other two not submitted', async () => {
    const doc: CanvasDocument = {
      ...createCanvasDocument('x'),
      nodes: ['a', 'b', 'c'].map((id) => ({ id, kind: 'inpaint' as const, params: {}, position: { x: 0, y: 0 } })),
    };
    let stored = writeCanvasDocument(doc);
    const store = createCanvasStore({ ...initialCanvasState(), doc });
    const saver = new CanvasSaver({ save: async (j) => ((stored = j), summary(j)), onAutosaveError: () => {} });
    const runner = createCanvasRunner(store, saver, {
      loadDoc: async () => stored,
      runNode: async (input) => {
        runner.stopAfterCurrent();
        return { nodeId: input.nodeId, success: true, message: '', resultPath: null, resultUrl: null, cloudTaskId: null, creditsCost: null };
      },
      connection: () => ({ cloudServer: '', token: '' }),
    });
    await runner.runCanvasNodes(null);
    const s = store.getState();
    expect(s.queue.map((e) => e.status)).toEqual(['succeeded', 'stopped', 'stopped']);
    expect(s.notice).toBe('已停止后续节点；已提交任务继续运行。完成 1 / 3 个节点');
  });
});

describe('version restore', () => {
  afterEach(() => useTransport(null));

  it('a version restored as a copy keeps every params number as the core wrote it', async () => {
    const fixture = readFileSync(resolve(import.meta.dirname, '../../../../tests/fixtures/canvas/every-field.json'), 'utf8');
    const reply = `[${fixture}]`;
    // As the real transports do: invoke answers what JSON.parse makes of the reply, invokeText the text itself.
    useTransport({
      kind: 'browser',
      invoke: async () => JSON.parse(reply),
      invokeText: async () => reply,
      listen: async () => async () => {},
      assetUrl: (p) => `asset:${p}`,
    });
    const [version] = await createCanvasPlatform().listVersions('c');
    const copy = withNewId(version, `${version.title} 恢复版`);
    const original = readCanvasDocument(fixture);
    if (!original.ok) throw new Error(original.message);
    const paramsText = (d: CanvasDocument) => d.nodes.map((n) => stringifyJsonKeepingNumbers(n.params)).join('\n');
    expect(paramsText(copy)).toBe(paramsText(original.doc));
    const written = writeCanvasDocument(copy);
    for (const form of ['"a_float":2.0', '"big":9007199254740993']) expect(written).toContain(form);
    expect(copy.id).not.toBe(original.doc.id);
  });
});
