// The canvas mode: one document at a time, drawn as a node graph and kept stored in the core. The document, its
// undo lists, the selection, the notice and the run state live in one store; the automatic save, the runs, the
// user's actions (./actions/), the edits (./edits.ts) and the document operations (./documents.ts) act on the
// store's latest state, never on a render's copy. This component puts the pieces together and draws them.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { ReactFlowProvider } from '@xyflow/react';
import type { CanvasDocument } from '../../ipc/records';
import { CANVAS_IMPORT_EVENT } from '../../helpers/shell-requests';
import { addCloseGuard } from '../../helpers/close-guard';
import { useShellServices } from '../shared/shell-services';
import { useStoreState } from '../shared/store';
import { actionForKey, isEnabled, perform, type ActionContext, type ActionName, type ActionTarget } from './actions';
import { CanvasSaver } from './autosave';
import { CanvasHeader } from './CanvasHeader';
import { RunQueue, VersionHistory } from './CanvasPanels';
import { CanvasRail, WorkspaceLinks } from './CanvasRail';
import { ContextMenu, type Menu } from './ContextMenu';
import { createDocumentOps } from './documents';
import { createEdits } from './edits';
import { GraphView, type GraphApi, type MenuAt } from './GraphView';
import { Inspector } from './Inspector';
import { MaskPainter } from './MaskPainter';
import { deleteEdge, deleteNodes, documentProblem, type PendingSource } from './model';
import { createCanvasPlatform } from './platform';
import { createCanvasRunner } from './runs';
import { Starters } from './Starters';
import { isBusy, type CurrentItem } from './state';
import { createCanvasStore } from './store';
import { CanvasViewContext } from './view-context';
import './canvas.css';

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

/** The mode's parts, made once per mount: the store, the save, the runs, the edits and the document operations. */
function useCanvasParts(graph: React.RefObject<GraphApi | null>) {
  const [parts] = useState(() => {
    const platform = createCanvasPlatform();
    const store = createCanvasStore();
    const saver = new CanvasSaver({
      save: platform.saveDoc,
      onAutosaveError: (text) => store.dispatch({ type: 'notice', text }),
    });
    const runner = createCanvasRunner(store, saver, platform);
    const fitView = () => graph.current?.fitView();
    const fitSoon = () => requestAnimationFrame(() => requestAnimationFrame(fitView));
    const centre = () => graph.current?.centre() ?? { x: 0, y: 0 };
    const screenUnit = () => {
      const a = graph.current?.toCanvas({ x: 0, y: 0 });
      const b = graph.current?.toCanvas({ x: 100, y: 0 });
      return a && b ? (b.x - a.x) / 100 : 1;
    };
    const actions: ActionContext = { store, runner, fitView };
    const edits = createEdits({ store, platform, centre, screenUnit, fitSoon });
    const docs = createDocumentOps({ store, saver, platform, fitSoon });
    // The empty document of a start is stored only once it is edited.
    saver.markStored(store.getState().doc);
    return { platform, store, saver, runner, actions, edits, docs };
  });
  return parts;
}

export function CanvasMode() {
  const { activeMode } = useShellServices();
  const isActive = activeMode === 'canvas';
  const graph = useRef<GraphApi>(null);
  const { platform, store, saver, runner, actions, edits, docs } = useCanvasParts(graph);
  const state = useStoreState(store);
  const { doc, current, selected, notice } = state;
  const busy = isBusy(state);
  // The graph draws a deferred copy: a change of thousands of cards (open, select all, paste) renders in slices
  // between frames instead of one long task; every gesture still works on the store's latest document.
  const drawnDoc = useDeferredValue(doc);
  const drawnSelected = useDeferredValue(selected);
  const latestDoc = useCallback(() => store.getState().doc, [store]);
  const [zoomPercent, setZoomPercent] = useState(100);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [libraryOpen, setLibraryOpen] = useState(false);
  const [idSeen, setIdSeen] = useState(doc.id);

  // Another document: the node menu of the old one goes (its selection and versions go in the reducer).
  if (idSeen !== doc.id) {
    setIdSeen(doc.id);
    setMenu(null);
  }

  const { dispatch } = store;
  const showNotice = useCallback((text: string) => dispatch({ type: 'notice', text }), [dispatch]);
  const run = useCallback(
    (name: ActionName, target?: ActionTarget) => void perform(actions, name, target),
    [actions],
  );

  // Every change reaches the automatic save; a busy mode holds it back.
  useEffect(() => saver.change(doc), [saver, doc]);
  useEffect(() => saver.setBusy(busy), [saver, busy]);
  useEffect(() => addCloseGuard(() => saver.flush()), [saver]);
  useEffect(() => void docs.reopenLast(), [docs]);
  useEffect(() => {
    saver.setMounted(true);
    runner.setMounted(true);
    return () => {
      void saver.flush();
      saver.setMounted(false);
      runner.setMounted(false);
    };
  }, [saver, runner]);

  useEffect(() => {
    const onImport = (e: Event) => edits.importMedia((e as CustomEvent).detail);
    window.addEventListener(CANVAS_IMPORT_EVENT, onImport);
    return () => window.removeEventListener(CANVAS_IMPORT_EVENT, onImport);
  }, [edits]);

  // The keys reach the same actions as the menus and buttons; a key press is taken even when its action has
  // nothing to do (an undo with nothing to undo), so the browser does not act on it instead.
  useEffect(() => {
    if (!isActive || busy || state.maskTarget) return;
    const onKey = (e: KeyboardEvent) => {
      if (isEditable(e.target)) return;
      const action = actionForKey(e);
      if (!action) return;
      perform(actions, action.name);
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isActive, busy, state.maskTarget, actions]);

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

  // Checked on the graph's deferred copy: a drag's frames do not wait for a check of thousands of nodes.
  const problem = useMemo(() => documentProblem(drawnDoc), [drawnDoc]);
  const viewContext = useMemo(() => ({ platform, runNode: runner.runCanvasNode }), [platform, runner]);
  const commit = (next: CanvasDocument, notice: string) => dispatch({ type: 'commit', doc: next, current: null, notice });

  return (
    <CanvasViewContext.Provider value={viewContext}>
      <div className="marlix-canvas" data-busy={busy || undefined}>
        <CanvasRail busy={busy} open={libraryOpen} onAdd={(kind) => edits.addNodeAt(kind)} onClose={() => setLibraryOpen(false)} />
        <div className="marlix-canvas-main">
          <nav className="marlix-canvas-topnav" aria-label="工作区">
            <WorkspaceLinks />
            <button
              type="button"
              className="marlix-button marlix-button-small marlix-canvas-library-toggle"
              aria-expanded={libraryOpen}
              onClick={() => setLibraryOpen((o) => !o)}
            >
              节点库
            </button>
          </nav>
          <CanvasHeader
            doc={doc}
            busy={busy}
            runAll={state.runAll}
            problem={problem}
            notice={notice}
            zoomPercent={zoomPercent}
            docs={docs}
            isEnabled={(name) => isEnabled(actions, name)}
            perform={run}
            onTitle={edits.setTitle}
            onNotice={showNotice}
          />
          {state.versions && (
            <VersionHistory
              versions={state.versions}
              busy={busy}
              onRestore={(v) => void docs.restoreVersion(v)}
              onClose={() => dispatch({ type: 'versions', versions: null })}
            />
          )}
          {state.queue.length > 0 && (
            <RunQueue
              queue={state.queue}
              runAll={state.runAll}
              onStop={runner.stopAfterCurrent}
              onClear={() => dispatch({ type: 'queue-clear' })}
            />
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
                  onConnect={edits.connect}
                  onRefused={showNotice}
                  onPaneMenu={onGraphPaneMenu}
                  onNodeMenu={onGraphNodeMenu}
                  onEdgeMenu={onGraphEdgeMenu}
                  onPaneClick={onGraphPaneClick}
                  onDropData={edits.dropData}
                  onZoom={setZoomPercent}
                />
              </ReactFlowProvider>
              {!doc.nodes.length && <Starters onStarter={edits.starter} />}
              {menu && (
                <ContextMenu
                  menu={menu}
                  nodeKind={menu.kind === 'node' ? (doc.nodes.find((n) => n.id === menu.id)?.kind ?? '') : ''}
                  onClose={() => setMenu(null)}
                  perform={run}
                  onAddNode={(kind, m) => edits.addNodeAt(kind, m.at.point, m.pending)}
                />
              )}
            </div>
            <Inspector
              doc={doc}
              current={current}
              selectedCount={selected.length}
              busy={busy}
              inputLabel="本地图片路径"
              onAddFirst={() => edits.addNodeAt('text')}
              onParam={edits.setParam}
              onSetting={edits.setSetting}
              onPickImage={edits.pickImage}
              onRunFrom={(id) => run('runDownstream', { id })}
              onPaintMask={edits.paintMask}
              onApplyVersion={edits.applyVersion}
              onDeleteNode={(id) =>
                dispatch({ type: 'commit', doc: deleteNodes(store.getState().doc, [id]), current: null, selected: [], notice: '已删除节点' })
              }
              onDeleteEdge={(id) => commit(deleteEdge(store.getState().doc, id), '已删除连线')}
            />
          </div>
        </div>
        {state.maskTarget && (
          <MaskPainter src={state.maskTarget.src} onApply={edits.applyMaskFile} onClose={() => dispatch({ type: 'mask', target: null })} />
        )}
      </div>
    </CanvasViewContext.Provider>
  );
}
