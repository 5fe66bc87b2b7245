// Running generating nodes through the core, one at a time: a single node, or a chain in upstream-first order
// with a stop between nodes. The core stores the document with the result when a node ends; the mode stays busy
// until that stored document has been read back, so the automatic save never writes the older copy over it.
import { errorText } from '../../ipc/transport';
import type { CanvasRunInput, CanvasRunResult } from '../../ipc/records';
import type { CanvasSaver } from './autosave';
import {
  isDownstream,
  isRunnableKind,
  nodeSettings,
  readCanvasDocument,
  updateNode,
  upstreamFirstOrder,
} from './model';
import type { CanvasRunEntry } from './state';
import type { CanvasStore } from './store';

export interface RunCommands {
  loadDoc: (id: string) => Promise<string>;
  runNode: (input: CanvasRunInput) => Promise<CanvasRunResult>;
  connection: () => { cloudServer: string; token: string };
  now?: () => number;
  /** Waits before a reload is tried again. */
  wait?: (ms: number) => Promise<void>;
}

export interface RunOutcome {
  success: boolean;
  message: string;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function runInputFor(
  doc: { id: string },
  node: { id: string; kind: string; params?: Record<string, unknown> },
  connection: { cloudServer: string; token: string },
): CanvasRunInput {
  const video = node.kind === 'video_generation';
  const settings = nodeSettings(node.params);
  return {
    canvasId: doc.id,
    nodeId: node.id,
    backend: video ? 'seedance2' : settings.backend,
    model: video ? text(node.params?.model) || 'sd2-720p-fast' : settings.model,
    aspectRatio: video
      ? text(node.params?.aspect_ratio) || '16:9'
      : node.kind === 'official_special'
        ? '1:1'
        : settings.aspectRatio,
    cloudServer: connection.cloudServer,
    token: connection.token,
    promptOverride: null,
  };
}

export function createCanvasRunner(store: CanvasStore, saver: CanvasSaver, commands: RunCommands) {
  const now = commands.now ?? (() => Date.now());
  const wait = commands.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  let disposed = false;
  const { dispatch, getState } = store;
  const notice = (t: string) => dispatch({ type: 'notice', text: t });
  const entry = (e: CanvasRunEntry) => dispatch({ type: 'queue-entry', entry: e });

  /** Reads the stored document back; false when it could not be read. */
  async function reloadOnce(): Promise<boolean> {
    const id = getState().doc.id;
    let body: string;
    try {
      body = await commands.loadDoc(id);
    } catch (e) {
      notice(`重载画布失败: ${errorText(e)}`);
      return false;
    }
    const read = readCanvasDocument(body);
    if (!read.ok) {
      notice(read.parse ? `重载画布失败: ${read.message}` : `文档校验失败: ${read.message}`);
      // A stored copy the page cannot read is not made better by reading it again; the page's copy is kept
      // but not written over the core's until the user changes it.
      saver.markStored(getState().doc);
      return !read.parse;
    }
    saver.markStored(read.doc);
    dispatch({ type: 'reload', doc: read.doc });
    return true;
  }

  /** Reads the stored document back, trying again until it lands; busy all the while. */
  async function reloadDocument(): Promise<void> {
    dispatch({ type: 'reloading', on: true });
    saver.setBusy(true);
    try {
      for (let attempt = 0; !disposed; attempt += 1) {
        if (await reloadOnce()) return;
        await wait(Math.min(1000 * 2 ** attempt, 10_000));
      }
    } finally {
      dispatch({ type: 'reloading', on: false });
    }
  }

  function endBusyIfIdle() {
    const s = getState();
    if (!s.runAll && !s.running.length && !s.reloading) saver.setBusy(false);
  }

  async function runCanvasNode(id: string): Promise<RunOutcome> {
    const state = getState();
    const node = state.doc.nodes.find((n) => n.id === id);
    if (!node) return { success: false, message: `节点不存在: ${id}` };
    if (!isRunnableKind(node.kind)) return { success: false, message: `节点 ${id} 不支持运行` };
    if (state.running.length) return { success: false, message: `节点 ${state.running[0]} 正在运行中` };

    saver.setBusy(true);
    dispatch({ type: 'running', nodeId: id, on: true });
    entry({ nodeId: id, status: 'running' });
    const started = now();
    const ended = () => now() - started;
    try {
      const marked = updateNode(getState().doc, id, (p) => ({ ...p, run_status: 'running' }));
      dispatch({ type: 'commit', doc: marked });
      try {
        await saver.saveNow(marked);
      } catch (e) {
        const message = `保存画布失败: ${errorText(e)}`;
        entry({ nodeId: id, status: 'failed', message, durationMs: ended() });
        notice(message);
        return { success: false, message };
      }
      const input = runInputFor(marked, node, commands.connection());
      let reply: CanvasRunResult;
      try {
        reply = await commands.runNode(input);
      } catch (e) {
        const m = errorText(e);
        entry({ nodeId: id, status: 'failed', message: m, durationMs: ended() });
        // The core may have stored the document meanwhile; the failure is written onto what it holds.
        await reloadOnce();
        const failed = updateNode(getState().doc, id, (p) => ({ ...p, run_status: 'failed', run_error: m }));
        dispatch({ type: 'commit', doc: failed });
        notice(`运行失败: ${m}`);
        return { success: false, message: m };
      }
      await reloadDocument();
      const message = reply.success ? `节点 ${id} 运行成功` : `节点 ${id} 运行失败: ${reply.message}`;
      entry({
        nodeId: id,
        status: reply.success ? 'succeeded' : 'failed',
        durationMs: ended(),
        creditsCost: reply.creditsCost,
        message: reply.success ? undefined : reply.message,
      });
      notice(message);
      return { success: reply.success, message };
    } finally {
      dispatch({ type: 'running', nodeId: id, on: false });
      endBusyIfIdle();
    }
  }

  async function runCanvasNodes(start?: string | null): Promise<void> {
    if (getState().runAll) return;
    const doc = getState().doc;
    let list = upstreamFirstOrder(doc);
    if (start) list = list.filter((id) => isDownstream(start, id, doc.edges));
    if (!list.length) {
      notice('画布中没有可运行的生成节点');
      return;
    }
    saver.setBusy(true);
    dispatch({ type: 'stop-wanted', on: false });
    dispatch({ type: 'run-all', on: true, queue: list.map((nodeId) => ({ nodeId, status: 'waiting' })) });
    try {
      for (let k = 0; k < list.length; k += 1) {
        if (getState().stopWanted) {
          dispatch({ type: 'queue-stop-waiting' });
          notice(`已停止后续节点；已提交任务继续运行。完成 ${k} / ${list.length} 个节点`);
          return;
        }
        const outcome = await runCanvasNode(list[k]);
        if (!outcome.success) {
          dispatch({ type: 'queue-stop-waiting' });
          notice(`画布运行已停止：${outcome.message}`);
          return;
        }
      }
      notice(`画布运行完成，共 ${list.length} 个节点`);
    } finally {
      dispatch({ type: 'run-all', on: false });
      endBusyIfIdle();
    }
  }

  function stopAfterCurrent() {
    dispatch({ type: 'stop-wanted', on: true });
    notice('将在当前节点结束后停止后续提交；已提交任务无法从这里取消。');
  }

  return {
    runCanvasNode,
    runCanvasNodes,
    reloadDocument,
    stopAfterCurrent,
    /** Unmounted, the mode stops trying to read a document back; mounted again, it goes on. */
    setMounted: (mounted: boolean) => {
      disposed = !mounted;
    },
  };
}

export type CanvasRunner = ReturnType<typeof createCanvasRunner>;
