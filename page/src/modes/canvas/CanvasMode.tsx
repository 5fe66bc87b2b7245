// The canvas mode: one document at a time, drawn as a node graph and kept stored in the core. The document, its
// undo lists, the selection, the notice and the run state live in one store; the automatic save, the runs and
// every header command act on the store's latest state, never on a render's copy.
import {
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
} from 'react';
import { ReactFlowProvider } from '@xyflow/react';
import { ChevronRight, LoaderCircle, MoreHorizontal, Redo2, Undo2, Workflow } from 'lucide-react';
import { errorText } from '../../ipc/transport';
import type { CanvasDocSummary, CanvasDocument, CanvasPoint } from '../../ipc/records';
import { CANVAS_IMPORT_EVENT } from '../../helpers/shell-requests';
import { useShellServices } from '../shared/shell-services';
import { addCloseGuard } from '../../helpers/close-guard';
import { CanvasSaver } from './autosave';
import { GraphView, type GraphApi, type MenuAt } from './GraphView';
import { Inspector } from './Inspector';
import { MaskPainter } from './MaskPainter';
import {
  CANVAS_NODE_KINDS,
  addMedia,
  addNode,
  addStarter,
  applyMask,
  applyResultVersion,
  canvasNodeKindLabel,
  connectPorts,
  copySelection,
  createCanvasDocument,
  deleteEdge,
  deleteNodes,
  documentProblem,
  maskSourcePath,
  pasteClipboard,
  readCanvasDocument,
  setNodeParam,
  spreadPosition,
  updateNode,
  updateNodeSetting,
  withNewId,
  type Endpoints,
  type MediaDetail,
  type PendingSource,
  type SettingField,
  type StarterTemplate,
} from './model';
import { createCanvasPlatform, type CanvasPlatform } from './platform';
import { createCanvasRunner } from './runs';
import { isBusy, type CurrentItem } from './state';
import { createCanvasStore } from './store';
import { useStoreState } from '../shared/store';
import { CanvasViewContext } from './view-context';
import './canvas.css';

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

const PANE_KINDS = ['text', 'image_input', 'text_to_image', 'image_to_image', 'inpaint', 'video_generation'];

type Menu =
  | { kind: 'pane'; at: MenuAt; pending: PendingSource | null }
  | { kind: 'node'; at: MenuAt; id: string }
  | { kind: 'edge'; at: MenuAt; id: string };

function menuStyle(at: MenuAt): CSSProperties {
  return {
    left: Math.max(8, Math.min(at.client.x, window.innerWidth - 224)),
    top: Math.max(8, Math.min(at.client.y, window.innerHeight - 300)),
  };
}

function useCanvasModel(platform: CanvasPlatform) {
  const [parts] = useState(() => {
    const store = createCanvasStore();
    const saver = new CanvasSaver({
      save: platform.saveDoc,
      onAutosaveError: (text) => store.dispatch({ type: 'notice', text }),
    });
    const runner = createCanvasRunner(store, saver, platform);
    return { store, saver, runner };
  });
  const state = useStoreState(parts.store);
  return { ...parts, state };
}

// A task boundary (not a frame: a hidden window draws none).
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function CanvasMode() {
  const { activeMode } = useShellServices();
  const isActive = activeMode === 'canvas';
  const [platform] = useState(createCanvasPlatform);
  const { store, saver, runner, state } = useCanvasModel(platform);
  const { doc, current, selected, notice } = state;
  const busy = isBusy(state);
  // The graph draws a deferred copy: a change of thousands of cards (open, select all, paste) renders in slices
  // between frames instead of one long task; every gesture still works on the store's latest document.
  const drawnDoc = useDeferredValue(doc);
  const drawnSelected = useDeferredValue(selected);
  const latestDoc = useCallback(() => store.getState().doc, [store]);
  const graph = useRef<GraphApi>(null);
  const [zoomPercent, setZoomPercent] = useState(100);
  const [openMenu, setOpenMenu] = useState(false);
  const [moreMenu, setMoreMenu] = useState(false);
  const [docList, setDocList] = useState<CanvasDocSummary[]>([]);
  const [deleteArmed, setDeleteArmed] = useState(false);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [search, setSearch] = useState('');
  const [titleDraft, setTitleDraft] = useState(doc.title);
  const [titleSeen, setTitleSeen] = useState(doc.title);
  const importInput = useRef<HTMLInputElement>(null);
  const menus = useRef<HTMLDivElement>(null);

  const [idSeen, setIdSeen] = useState(doc.id);

  if (titleSeen !== doc.title) {
    setTitleSeen(doc.title);
    setTitleDraft(doc.title);
  }
  // Another document: the node menu of the old one goes (its selection and versions go in the reducer).
  if (idSeen !== doc.id) {
    setIdSeen(doc.id);
    setMenu(null);
  }

  const { dispatch, getState } = store;
  const showNotice = useCallback((text: string) => dispatch({ type: 'notice', text }), [dispatch]);
  const commitDocument = useCallback(
    (next: CanvasDocument, extra: { current?: CurrentItem; selected?: string[]; notice?: string } = {}) =>
      dispatch({ type: 'commit', doc: next, ...extra }),
    [dispatch],
  );

  // Every change reaches the automatic save; a busy mode holds it back.
  useEffect(() => saver.change(doc), [saver, doc]);
  useEffect(() => saver.setBusy(busy), [saver, busy]);
  useEffect(() => addCloseGuard(() => saver.flush()), [saver]);
  useEffect(() => {
    saver.setMounted(true);
    runner.setMounted(true);
    return () => {
      void saver.flush();
      saver.setMounted(false);
      runner.setMounted(false);
    };
  }, [saver, runner]);

  // The arming of "删除画布" lapses after 4 s.
  useEffect(() => {
    if (!deleteArmed) return;
    const t = setTimeout(() => setDeleteArmed(false), 4000);
    return () => clearTimeout(t);
  }, [deleteArmed]);

  useEffect(() => {
    if (!openMenu && !moreMenu) return;
    const onPress = (e: PointerEvent) => {
      if (menus.current?.contains(e.target as Node)) return;
      setOpenMenu(false);
      setMoreMenu(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [openMenu, moreMenu]);

  const centre = (): CanvasPoint => graph.current?.centre() ?? { x: 0, y: 0 };
  const fitView = () => graph.current?.fitView();
  const fitSoon = () => requestAnimationFrame(() => requestAnimationFrame(fitView));

  const saveCurrent = () => saver.saveNow(getState().doc);

  // ---- Media ----

  const importMedia = useCallback(
    (detail: unknown) => {
      const d = detail as MediaDetail | null;
      if (!d || typeof d.path !== 'string') return;
      if (isBusy(getState())) {
        showNotice('请等当前运行结束后再导入素材');
        return;
      }
      const at = graph.current?.centre() ?? { x: 0, y: 0 };
      const added = addMedia(getState().doc, d, at);
      commitDocument(added.doc, { current: { type: 'node', id: added.id }, selected: [added.id], notice: '作品已加入画布' });
    },
    [getState, showNotice, commitDocument],
  );

  useEffect(() => {
    const onImport = (e: Event) => importMedia((e as CustomEvent).detail);
    window.addEventListener(CANVAS_IMPORT_EVENT, onImport);
    return () => window.removeEventListener(CANVAS_IMPORT_EVENT, onImport);
  }, [importMedia]);

  const onDropData = useCallback((data: DataTransfer, point: CanvasPoint) => {
    const media = data.getData('application/x-marlix-media');
    if (media) {
      try {
        const detail = JSON.parse(media) as MediaDetail;
        if (typeof detail?.path !== 'string') throw new Error('no path');
        if (isBusy(getState())) return showNotice('请等当前运行结束后再导入素材');
        const added = addMedia(getState().doc, detail, point);
        commitDocument(added.doc, { current: { type: 'node', id: added.id }, selected: [added.id], notice: '作品已加入画布' });
      } catch {
        showNotice('无法读取拖入的素材');
      }
      return;
    }
    const uris = data.getData('text/uri-list');
    const line = uris
      .split(/\r?\n/)
      .map((l) => l.trim())
      .find((l) => l && !l.startsWith('#'));
    if (!line) return showNotice('无法读取拖入的素材');
    if (/^https?:\/\//i.test(line)) importMedia({ path: line, title: '' });
  }, [getState, showNotice, commitDocument, importMedia]);

  // ---- Editing ----

  const addNodeAt = (kind: string, point?: CanvasPoint | null, pending?: PendingSource | null) => {
    const d = getState().doc;
    const at = point ?? spreadPosition(centre(), d.nodes.length);
    const added = addNode(d, kind, at, pending);
    commitDocument(added.doc, { current: { type: 'node', id: added.id }, selected: [added.id] });
  };

  const onStarter = (template: StarterTemplate) => {
    const made = addStarter(getState().doc, template);
    commitDocument(made.doc, {
      current: { type: 'node', id: made.mainId },
      selected: [made.mainId],
      notice: '已创建创作模板，可以从输入节点开始修改',
    });
    fitSoon();
  };

  const onConnect = useCallback(
    (c: Endpoints) => {
      const r = connectPorts(getState().doc, c);
      if (!r.ok) return showNotice(r.error);
      commitDocument(r.doc, { current: { type: 'edge', id: r.id }, notice: r.notice });
    },
    [getState, showNotice, commitDocument],
  );

  // The graph's handlers stay the same functions from render to render, so the graph redraws only for its own
  // props, not for every notice or menu of the mode.
  const onGraphLive = useCallback((d: CanvasDocument) => dispatch({ type: 'live', doc: d }), [dispatch]);
  const onGraphDragEnd = useCallback(
    (before: CanvasDocument, d: CanvasDocument) => dispatch({ type: 'commit-from', before, doc: d }),
    [dispatch],
  );
  const onGraphSelect = useCallback(
    (ids: string[], cur: CurrentItem) => dispatch({ type: 'select', selected: ids, current: cur }),
    [dispatch],
  );
  const onGraphPaneMenu = useCallback(
    (at: MenuAt, pending: PendingSource | null) => setMenu({ kind: 'pane', at, pending }),
    [],
  );
  const onGraphNodeMenu = useCallback(
    (id: string, at: MenuAt) => {
      dispatch({ type: 'current', current: { type: 'node', id } });
      setMenu({ kind: 'node', at, id });
    },
    [dispatch],
  );
  const onGraphEdgeMenu = useCallback((id: string, at: MenuAt) => setMenu({ kind: 'edge', at, id }), []);
  const onGraphPaneClick = useCallback(() => {
    setMenu(null);
    dispatch({ type: 'select', selected: [], current: null });
  }, [dispatch]);

  const copyNodes = () => {
    const s = getState();
    const clip = copySelection(s.doc, s.selected);
    if (!clip) return;
    dispatch({ type: 'clipboard', clipboard: clip });
    showNotice(`已复制 ${clip.nodes.length} 个节点`);
  };

  const paste = (point?: CanvasPoint | null) => {
    const s = getState();
    if (!s.clipboard || !s.clipboard.nodes.length) return;
    const r = pasteClipboard(s.doc, s.clipboard, point);
    dispatch({ type: 'clipboard', clipboard: r.clip });
    commitDocument(r.doc, {
      selected: r.ids,
      current: { type: 'node', id: r.ids[0] },
      notice: `已粘贴 ${r.ids.length} 个节点`,
    });
  };

  const selectAll = (withNotice: boolean) => {
    const ids = getState().doc.nodes.map((n) => n.id);
    dispatch({ type: 'select', selected: ids, current: ids.length ? { type: 'node', id: ids[0] } : null });
    if (withNotice) showNotice('已选择全部节点');
  };

  const deleteSelection = () => {
    const s = getState();
    if (s.current?.type === 'edge') {
      commitDocument(deleteEdge(s.doc, s.current.id), { current: null, notice: '已删除选中项' });
      return;
    }
    const ids = s.selected.length ? s.selected : s.current?.type === 'node' ? [s.current.id] : [];
    if (!ids.length) return;
    commitDocument(deleteNodes(s.doc, ids), { current: null, selected: [], notice: '已删除选中项' });
  };

  const onParam = (id: string, key: string, value: string) => {
    const next = setNodeParam(getState().doc, id, key, value);
    if (next) commitDocument(next);
  };

  const onSetting = (id: string, field: SettingField, value: string) => {
    const d = getState().doc;
    const node = d.nodes.find((n) => n.id === id);
    if (!node) return;
    const params = updateNodeSetting(node.params, field, value);
    if (params) commitDocument(updateNode(d, id, () => params));
  };

  const onPickImage = (id: string, mask: boolean) => {
    platform.pickImage(mask).then(
      (path) => {
        if (path) onParam(id, 'src', path);
      },
      (e) => showNotice(errorText(e)),
    );
  };

  const onPaintMask = (id: string) => {
    const path = maskSourcePath(getState().doc, id);
    if (!path) return showNotice('请先连接已就绪的主图，再绘制蒙版');
    dispatch({ type: 'mask', target: { nodeId: id, src: platform.imageUrl(path) } });
  };

  const onApplyMask = async (file: File) => {
    const target = getState().maskTarget;
    if (!target) return;
    const stored = await platform.saveMask(file, getState().doc.id);
    commitDocument(applyMask(getState().doc, target.nodeId, stored), { notice: '蒙版已保存并连接到局部重绘节点' });
  };

  const onApplyVersion = (id: string, entry: Record<string, unknown>) => {
    const r = applyResultVersion(getState().doc, id, entry);
    if (!r.ok) return showNotice(r.error);
    commitDocument(r.doc, { notice: r.notice });
  };

  // ---- Documents ----

  const toggleOpenMenu = () => {
    setMoreMenu(false);
    if (openMenu) return setOpenMenu(false);
    setOpenMenu(true);
    platform.listDocs().then(setDocList, (e) => showNotice(`读取画布列表失败: ${errorText(e)}`));
  };

  const openDoc = async (id: string) => {
    try {
      await saveCurrent();
      const body = await platform.loadDoc(id);
      const read = readCanvasDocument(body);
      if (!read.ok) {
        showNotice(read.parse ? `打开失败: ${read.message}` : `文档校验失败: ${read.message}`);
        return;
      }
      // Reading a document of thousands of nodes and drawing it are each a task of some length: they go in two,
      // so that they do not add up to one long task.
      await nextTask();
      saver.markStored(read.doc);
      dispatch({ type: 'replace', doc: read.doc, notice: `已打开画布「${read.doc.title}」` });
      setOpenMenu(false);
      fitSoon();
    } catch (e) {
      showNotice(`打开失败: ${errorText(e)}`);
    }
  };

  const importJson = async (file: File) => {
    try {
      const read = readCanvasDocument(await file.text());
      if (!read.ok) return showNotice(`导入失败: ${read.message}`);
      await saveCurrent();
      dispatch({ type: 'replace', doc: withNewId(read.doc), notice: '已导入副本，原画布保留' });
      fitSoon();
    } catch (e) {
      showNotice(`导入失败: ${errorText(e)}`);
    }
  };

  const copyCanvas = async () => {
    try {
      await saveCurrent();
      const d = getState().doc;
      commitDocument(withNewId(d, `${d.title} 副本`));
    } catch (e) {
      showNotice(errorText(e));
    }
  };

  const newCanvas = async () => {
    try {
      await saveCurrent();
    } catch (e) {
      return showNotice(`保存当前画布失败: ${errorText(e)}`);
    }
    dispatch({ type: 'replace', doc: createCanvasDocument('未命名画布'), notice: '已新建画布' });
  };

  const saveExplicit = async () => {
    const d = getState().doc;
    try {
      const reply = await saver.saveNow(d);
      if (getState().doc === d) {
        const stamped = { ...d, updated_at: reply.updated_at, created_at: d.created_at || reply.updated_at };
        saver.markStored(stamped);
        dispatch({ type: 'reload', doc: stamped });
      }
      showNotice(`已保存画布「${reply.title}」`);
    } catch (e) {
      showNotice(`保存失败: ${errorText(e)}`);
    }
  };

  const exportJson = async () => {
    try {
      await saveCurrent();
      const dir = await platform.selectDirectory();
      if (!dir) return;
      showNotice(`已导出: ${await platform.exportDoc(getState().doc.id, dir)}`);
    } catch (e) {
      showNotice(`导出失败: ${errorText(e)}`);
    }
  };

  const exportResults = async () => {
    try {
      const dir = await platform.selectDirectory();
      if (!dir) return;
      const files = await platform.exportResults(getState().doc.id, dir);
      showNotice(files.length ? `已导出 ${files.length} 个文件` : '没有可导出的成片结果');
    } catch (e) {
      showNotice(`导出成片失败: ${errorText(e)}`);
    }
  };

  const showVersions = () => {
    platform.listVersions(getState().doc.id).then(
      (versions) => dispatch({ type: 'versions', versions }),
      (e) => showNotice(errorText(e)),
    );
  };

  const restoreVersion = async (version: CanvasDocument) => {
    try {
      await saveCurrent();
      const copy = withNewId(version, `${version.title} 恢复版`);
      await saver.saveNow(copy);
      saver.markStored(copy);
      commitDocument(copy, { notice: '已恢复为新画布，原文档保留' });
      fitSoon();
    } catch (e) {
      showNotice(errorText(e));
    }
  };

  const deleteCanvas = async () => {
    if (!deleteArmed) {
      setDeleteArmed(true);
      showNotice('再次点击「删除文档」确认删除当前画布');
      return;
    }
    setDeleteArmed(false);
    const d = getState().doc;
    try {
      // A save still on its way would store the document again after its deletion.
      saver.markStored(d);
      await saver.settled();
      await platform.deleteDoc(d.id);
      dispatch({ type: 'replace', doc: createCanvasDocument('未命名画布'), notice: `已删除画布文档 ${d.id}` });
    } catch (e) {
      showNotice(`删除失败: ${errorText(e)}`);
    }
  };

  const commitTitle = () => {
    if (titleDraft !== getState().doc.title) commitDocument({ ...getState().doc, title: titleDraft });
  };

  // ---- Keys ----

  const keyActions = useRef({ copyNodes, paste, selectAll, deleteSelection, fitView });
  useEffect(() => {
    keyActions.current = { copyNodes, paste, selectAll, deleteSelection, fitView };
  });

  useEffect(() => {
    if (!isActive || busy || state.maskTarget) return;
    const onKey = (e: KeyboardEvent) => {
      if (isEditable(e.target)) return;
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      const a = keyActions.current;
      if (mod && key === 'c') a.copyNodes();
      else if (mod && key === 'v') a.paste();
      else if (mod && key === 'a') a.selectAll(false);
      else if (mod && key === 'z') dispatch({ type: e.shiftKey ? 'redo' : 'undo' });
      else if (mod && key === 'y') dispatch({ type: 'redo' });
      else if (!mod && key === 'f') a.fitView();
      else if (e.key === 'Delete') a.deleteSelection();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isActive, busy, state.maskTarget, dispatch]);

  // ---- Screen ----

  // Checked on the graph's deferred copy: a drag's frames do not wait for a check of thousands of nodes.
  const problem = useMemo(() => documentProblem(drawnDoc), [drawnDoc]);
  const kinds = CANVAS_NODE_KINDS.filter((k) => canvasNodeKindLabel(k).toLowerCase().includes(search.trim().toLowerCase()));
  const viewContext = useMemo(() => ({ platform, runNode: runner.runCanvasNode }), [platform, runner]);
  const succeeded = state.queue.filter((e) => e.status === 'succeeded').length;
  const statusWord = { waiting: '排队', running: '运行中', succeeded: '完成', failed: '失败', stopped: '未提交' } as const;

  return (
    <CanvasViewContext.Provider value={viewContext}>
      <div className="marlix-canvas" data-busy={busy || undefined}>
        <nav className="marlix-canvas-rail">
          <div className="marlix-canvas-brand">
            <span className="marlix-canvas-logo">
              <Workflow size={18} />
            </span>
            <span>
              <strong>Marlix</strong>
              <small>视觉创作台</small>
            </span>
          </div>
          <div className="marlix-canvas-section">工作区</div>
          {['工作台', '项目', '资产', '作品'].map((label, k) => (
            <a key={label} href="/dashboard" className="marlix-canvas-rail-link" aria-current={k === 0 ? 'page' : undefined}>
              {label}
            </a>
          ))}
          <div className="marlix-canvas-section">
            节点库 <span>{CANVAS_NODE_KINDS.length}</span>
          </div>
          <input
            className="marlix-input"
            placeholder="搜索节点"
            aria-label="搜索节点"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="marlix-canvas-library" inert={busy}>
            {kinds.length ? (
              kinds.map((k) => (
                <button key={k} type="button" className="marlix-canvas-kind" onClick={() => addNodeAt(k)}>
                  {canvasNodeKindLabel(k)}
                </button>
              ))
            ) : (
              <div className="marlix-canvas-note">没有匹配的节点</div>
            )}
          </div>
          <div className="marlix-canvas-note">拖入作品或资产，继续编辑。</div>
        </nav>
        <div className="marlix-canvas-main">
          <nav className="marlix-canvas-topnav" aria-label="工作区">
            {['工作台', '项目', '资产', '作品'].map((label, k) => (
              <a key={label} href="/dashboard" className="marlix-canvas-rail-link" aria-current={k === 0 ? 'page' : undefined}>
                {label}
              </a>
            ))}
          </nav>
          <header className="marlix-canvas-header" inert={busy}>
            <div className="marlix-canvas-header-row">
              <div className="marlix-canvas-eyebrow">CANVAS / WORKSPACE</div>
              <input
                className="marlix-input marlix-canvas-title"
                aria-label="画布标题"
                value={titleDraft}
                onChange={(e) => setTitleDraft(e.target.value)}
                onBlur={commitTitle}
                onKeyDown={(e) => e.key === 'Enter' && commitTitle()}
              />
              <span className={`marlix-canvas-badge${problem ? ' is-bad' : ''}`} title={problem ?? '结构有效'}>
                {problem ?? '结构有效'}
              </span>
              <span className="marlix-canvas-notice" title={notice} role="status">
                {notice}
              </span>
              <div className="marlix-canvas-actions" ref={menus}>
                <button type="button" className="marlix-button" disabled={!state.undo.length} onClick={() => dispatch({ type: 'undo' })}>
                  <Undo2 size={14} /> 撤销
                </button>
                <button type="button" className="marlix-button" disabled={!state.redo.length} onClick={() => dispatch({ type: 'redo' })}>
                  <Redo2 size={14} /> 重做
                </button>
                <button type="button" className="marlix-button" aria-expanded={openMenu} onClick={toggleOpenMenu}>
                  打开画布
                </button>
                <button
                  type="button"
                  className="marlix-button marlix-button-primary"
                  aria-label="运行全部"
                  disabled={busy}
                  onClick={() => void runner.runCanvasNodes(null)}
                >
                  {state.runAll && <LoaderCircle size={14} className="marlix-spin" />} 生成
                </button>
                <button
                  type="button"
                  className="marlix-button"
                  aria-label="更多操作"
                  aria-expanded={moreMenu}
                  onClick={() => {
                    setOpenMenu(false);
                    setMoreMenu((m) => !m);
                  }}
                >
                  <MoreHorizontal size={14} />
                </button>
                {openMenu && (
                  <div className="marlix-canvas-menu marlix-canvas-menu-right" role="menu">
                    <div className="marlix-canvas-menu-head">最近画布</div>
                    {docList.length ? (
                      docList.map((d) => (
                        <button key={d.id} type="button" role="menuitem" onClick={() => void openDoc(d.id)}>
                          <span>{d.title}</span>
                          <small>{d.updated_at}</small>
                        </button>
                      ))
                    ) : (
                      <div className="marlix-canvas-note">暂无已保存的画布</div>
                    )}
                  </div>
                )}
                {moreMenu && (
                  // A choice closes the menu; its work (and any question it asks) follows.
                  <div className="marlix-canvas-menu marlix-canvas-menu-right" role="menu" onClick={() => setMoreMenu(false)}>
                    <div className="marlix-canvas-menu-head">画布</div>
                    <button type="button" role="menuitem" onClick={() => importInput.current?.click()}>
                      导入 JSON
                    </button>
                    <button type="button" role="menuitem" onClick={() => void copyCanvas()}>
                      复制画布
                    </button>
                    <button type="button" role="menuitem" onClick={() => void newCanvas()}>
                      新建画布
                    </button>
                    <button type="button" role="menuitem" onClick={() => void saveExplicit()}>
                      保存
                    </button>
                    <button type="button" role="menuitem" onClick={() => void exportJson()}>
                      导出 JSON
                    </button>
                    <button type="button" role="menuitem" onClick={() => void exportResults()}>
                      导出成片
                    </button>
                    <button type="button" role="menuitem" onClick={showVersions}>
                      版本历史
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      className={deleteArmed ? 'is-danger' : undefined}
                      onClick={(e) => {
                        // The second click confirms, so the menu stays open after the first.
                        if (!deleteArmed) e.stopPropagation();
                        void deleteCanvas();
                      }}
                    >
                      {deleteArmed ? '再次点击确认' : '删除画布'}
                    </button>
                  </div>
                )}
                <input
                  ref={importInput}
                  type="file"
                  accept=".json,application/json"
                  aria-label="导入画布 JSON"
                  hidden
                  onChange={(e) => {
                    setMoreMenu(false);
                    const file = e.target.files?.[0];
                    e.target.value = '';
                    if (file) void importJson(file);
                  }}
                />
              </div>
            </div>
            <div className="marlix-canvas-header-row marlix-canvas-location">
              <span>项目</span>
              <ChevronRight size={12} />
              <span>未命名项目</span>
              <ChevronRight size={12} />
              <span>{doc.title}</span>
              <span className="marlix-canvas-counts">
                {doc.nodes.length} 节点 · {doc.edges.length} 连线
              </span>
              <button type="button" className="marlix-button" onClick={fitView}>
                适应
              </button>
              <span className="marlix-canvas-zoom">{zoomPercent}%</span>
              <span className="marlix-canvas-hint">空格拖动 · F 适应</span>
            </div>
          </header>
          {state.versions && (
            <div className="marlix-canvas-history" inert={busy}>
              <span>自动保留最近 20 次保存 · 恢复为副本</span>
              {state.versions.length ? (
                state.versions
                  .map((v, k) => ({ v, k }))
                  .reverse()
                  .map(({ v, k }) => (
                    <button key={k} type="button" className="marlix-button" onClick={() => void restoreVersion(v)}>
                      {v.updated_at || `版本 ${k + 1}`} · {v.nodes.length} 节点
                    </button>
                  ))
              ) : (
                <span className="marlix-canvas-note">当前没有历史版本</span>
              )}
              <button type="button" className="marlix-button" onClick={() => dispatch({ type: 'versions', versions: null })}>
                关闭
              </button>
            </div>
          )}
          {state.queue.length > 0 && (
            <div className="marlix-canvas-queue">
              <strong>运行队列</strong>
              <span>
                {succeeded} / {state.queue.length} 完成
              </span>
              {state.runAll ? (
                <button type="button" className="marlix-button" onClick={runner.stopAfterCurrent}>
                  停止后续节点
                </button>
              ) : (
                <button type="button" className="marlix-button" onClick={() => dispatch({ type: 'queue-clear' })}>
                  清空队列记录
                </button>
              )}
              <div className="marlix-canvas-queue-list">
                {state.queue.map((e) => (
                  <div key={e.nodeId} className={`marlix-canvas-queue-entry is-${e.status}`} data-node-id={e.nodeId}>
                    <span title={e.nodeId}>{e.nodeId.length > 18 ? `${e.nodeId.slice(0, 18)}…` : e.nodeId}</span>
                    <span className="marlix-canvas-queue-status">{statusWord[e.status]}</span>
                    {typeof e.creditsCost === 'number' && <span>{e.creditsCost.toFixed(2)} 积分</span>}
                    {typeof e.durationMs === 'number' && <span>{(e.durationMs / 1000).toFixed(1)} 秒</span>}
                    {e.message && (
                      <span className="marlix-canvas-queue-message" title={e.message}>
                        {e.message}
                      </span>
                    )}
                  </div>
                ))}
              </div>
            </div>
          )}
          <div className="marlix-canvas-body">
            {/* Busy while the view draws an older document than the store's (a large change renders deferred). */}
            <div className="marlix-canvas-stage" inert={busy} aria-busy={drawnDoc !== doc}>
              <ReactFlowProvider>
                <GraphView
                  doc={drawnDoc}
                  latest={latestDoc}
                  selected={drawnSelected}
                  current={current}
                  running={state.running}
                  apiRef={graph}
                  onLive={onGraphLive}
                  onDragEnd={onGraphDragEnd}
                  onSelect={onGraphSelect}
                  onConnect={onConnect}
                  onRefused={showNotice}
                  onPaneMenu={onGraphPaneMenu}
                  onNodeMenu={onGraphNodeMenu}
                  onEdgeMenu={onGraphEdgeMenu}
                  onPaneClick={onGraphPaneClick}
                  onDropData={onDropData}
                  onZoom={setZoomPercent}
                />
              </ReactFlowProvider>
              {!doc.nodes.length && (
                <div className="marlix-canvas-starters">
                  <div className="marlix-canvas-kicker">START A WORKFLOW</div>
                  <h2>把参考变成下一张作品。</h2>
                  <p>从一个主图或一句描述开始。Marlix 会把输入、生成和结果连接成可以反复修改的工作流。</p>
                  <div className="marlix-canvas-starter-cards">
                    <button type="button" onClick={() => onStarter('image')}>
                      <strong>从图片创作开始</strong>
                      <span>描述 + 参考图 → 第一版图像</span>
                    </button>
                    <button type="button" onClick={() => onStarter('retouch')}>
                      <strong>局部重绘</strong>
                      <span>主图 + 蒙版</span>
                    </button>
                    <button type="button" onClick={() => onStarter('video')}>
                      <strong>生成视频</strong>
                      <span>画面 + 镜头运动</span>
                    </button>
                  </div>
                  <p className="marlix-canvas-note">或者从左侧节点库添加一个空节点。</p>
                </div>
              )}
              {menu && (
                <div className="marlix-canvas-menu marlix-canvas-context" style={menuStyle(menu.at)} role="menu">
                  {menu.kind === 'pane' && (
                    <>
                      <div className="marlix-canvas-menu-head">添加节点</div>
                      {PANE_KINDS.map((k) => (
                        <button
                          key={k}
                          type="button"
                          role="menuitem"
                          onClick={() => {
                            setMenu(null);
                            addNodeAt(k, menu.at.point, menu.pending);
                          }}
                        >
                          {canvasNodeKindLabel(k)}
                        </button>
                      ))}
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), paste(menu.at.point))}>
                        粘贴到此处
                      </button>
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), selectAll(true))}>
                        选择全部
                      </button>
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), fitView())}>
                        适应视野
                      </button>
                    </>
                  )}
                  {menu.kind === 'node' && (
                    <>
                      <div className="marlix-canvas-menu-head">
                        {canvasNodeKindLabel(doc.nodes.find((n) => n.id === menu.id)?.kind ?? '')}
                      </div>
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), void runner.runCanvasNode(menu.id))}>
                        运行此节点
                      </button>
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), void runner.runCanvasNodes(menu.id))}>
                        运行下游
                      </button>
                      <button type="button" role="menuitem" onClick={() => (setMenu(null), copyNodes())}>
                        复制
                      </button>
                      <button
                        type="button"
                        role="menuitem"
                        onClick={() => {
                          setMenu(null);
                          commitDocument(deleteNodes(getState().doc, [menu.id]), {
                            current: null,
                            selected: getState().selected.filter((id) => id !== menu.id),
                            notice: '已删除 1 个节点',
                          });
                        }}
                      >
                        删除
                      </button>
                    </>
                  )}
                  {menu.kind === 'edge' && (
                    <>
                      <div className="marlix-canvas-menu-head">连线</div>
                      <button
                        type="button"
                        role="menuitem"
                        onClick={() => {
                          setMenu(null);
                          commitDocument(deleteEdge(getState().doc, menu.id), { current: null, notice: '已删除连线' });
                        }}
                      >
                        删除连线
                      </button>
                    </>
                  )}
                </div>
              )}
            </div>
            <Inspector
              doc={doc}
              current={current}
              selectedCount={selected.length}
              busy={busy}
              inputLabel="本地图片路径"
              onAddFirst={() => addNodeAt('text')}
              onParam={onParam}
              onSetting={onSetting}
              onPickImage={onPickImage}
              onRunFrom={(id) => void runner.runCanvasNodes(id)}
              onPaintMask={onPaintMask}
              onApplyVersion={onApplyVersion}
              onDeleteNode={(id) =>
                commitDocument(deleteNodes(getState().doc, [id]), { current: null, selected: [], notice: '已删除节点' })
              }
              onDeleteEdge={(id) => commitDocument(deleteEdge(getState().doc, id), { current: null, notice: '已删除连线' })}
            />
          </div>
        </div>
        {state.maskTarget && (
          <MaskPainter src={state.maskTarget.src} onApply={onApplyMask} onClose={() => dispatch({ type: 'mask', target: null })} />
        )}
      </div>
    </CanvasViewContext.Provider>
  );
}
