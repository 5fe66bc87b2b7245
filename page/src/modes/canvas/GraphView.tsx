// The graph view on @xyflow/react, controlled by the mode's document: the view draws what the document says and
// hands every gesture back as a change to commit. View nodes are derived per document node and reused while the
// node record is the same object, so a drag or a pan of a 2,000-node canvas touches only what moved.
import { memo, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type Ref } from 'react';
import {
  Background,
  BackgroundVariant,
  Controls,
  Position,
  ReactFlow,
  SelectionMode,
  useReactFlow,
  useStore,
  useStoreApi,
  type Connection,
  type Edge,
  type EdgeChange,
  type FinalConnectionState,
  type NodeChange,
  type NodeHandle,
  type OnConnectEnd,
  type ReactFlowState,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import type { CanvasDocument, CanvasEdge, CanvasNode, CanvasPoint } from '../../ipc/records';
import { CanvasMiniMap } from './CanvasMiniMap';
import { FAR_ZOOM } from './look';
import { canvasNodePorts, connectionRefusal, movedNodes, nodeBox, type Endpoints, type PendingSource } from './model';
import { NodeCard, type CardNode } from './NodeCard';
import { sliceEnd } from './slices';
import type { CurrentItem } from './state';
import { CanvasFarContext } from './view-context';

export interface GraphApi {
  fitView: () => void;
  /** The centre of the visible part of the view, in canvas coordinates. */
  centre: () => CanvasPoint;
  toCanvas: (client: { x: number; y: number }) => CanvasPoint;
}

export interface MenuAt {
  client: { x: number; y: number };
  point: CanvasPoint;
}

export interface GraphViewProps {
  doc: CanvasDocument;
  /** The store's document as it is now (the one drawn may lag behind it while a large change renders). */
  latest: () => CanvasDocument;
  selected: readonly string[];
  current: CurrentItem;
  running: readonly string[];
  apiRef: Ref<GraphApi>;
  onLive: (doc: CanvasDocument) => void;
  onDragEnd: (before: CanvasDocument, doc: CanvasDocument) => void;
  onSelect: (selected: string[], current: CurrentItem) => void;
  onConnect: (c: Endpoints) => void;
  onRefused: (why: string) => void;
  onPaneMenu: (at: MenuAt, pending: PendingSource | null) => void;
  onNodeMenu: (id: string, at: MenuAt) => void;
  onEdgeMenu: (id: string, at: MenuAt) => void;
  onPaneClick: () => void;
  onDropData: (data: DataTransfer, point: CanvasPoint) => void;
  /** The zoom in whole percent; called again only when that changes. */
  onZoom: (percent: number) => void;
}

// Every prop the view gets is the same object from one render to the next unless its content changed: a new
// function or array hands the view's store an update.
const nodeTypes = { canvas: NodeCard };
const FIT = { padding: 0.16, duration: 220 } as const;
const FIT_ON_START = { padding: 0.16 } as const;
const PAN_BUTTONS = [1, 2];
const SNAP_GRID: [number, number] = [16, 16];
const CONNECTION_LINE = { stroke: '#9ecbff', strokeWidth: 2 } as const;
const PRO_OPTIONS = { hideAttribution: true } as const;
const EDGE_STYLE = { stroke: 'rgba(193, 213, 210, 0.42)', strokeWidth: 1.6 } as const;
const CURRENT_EDGE_STYLE = { stroke: '#9ecbff', strokeWidth: 2.5 } as const;
const NO_EDGES: Edge[] = [];

// Where the card draws its port dots (NodeCard: 10 px dots centred on the border at 48 + 24·n): handed to the view
// with each node, so that it need not find and measure every dot of every card it mounts.
const HANDLE_SIZE = 10;
function handlesOf(kind: string, width: number): NodeHandle[] {
  const ports = canvasNodePorts(kind);
  const at = (n: number) => 44 + 24 * n;
  return [
    ...ports.inputs.map((id, n) => ({ id, type: 'target' as const, position: Position.Left, x: -4, y: at(n), width: HANDLE_SIZE, height: HANDLE_SIZE })),
    ...ports.outputs.map((id, n) => ({ id, type: 'source' as const, position: Position.Right, x: width - 6, y: at(n), width: HANDLE_SIZE, height: HANDLE_SIZE })),
  ];
}

// The view measures each card it mounts, port dots and all, in a forced measure that then hands its store an
// update every mounted card and edge reads again: a second update in each slice of a large change, and in each
// step of a pan that brings cards into view. A card here declares its size and its port places (handlesOf, the
// places it draws them at), so a measure that finds the declared size goes as an unforced one: the view then
// updates only where a size did change, as it does for any later measure. This leans on how the view's store
// measures, which is why package.json names the view's exact version.
type MeasureNodes = ReactFlowState<CardNode>['updateNodeInternals'];
const declaredMeasures = new WeakSet<MeasureNodes>();

function keepDeclaredMeasures(store: { getState: () => ReactFlowState<CardNode> }) {
  const state = store.getState();
  const measure = state.updateNodeInternals;
  if (declaredMeasures.has(measure)) return;
  const unforced: MeasureNodes = (updates, options) => {
    const { nodeLookup } = store.getState();
    for (const [id, update] of updates) {
      const node = nodeLookup.get(id);
      if (!update.force || !node?.internals.handleBounds || !node.internals.userNode.handles) continue;
      const el = update.nodeElement;
      if (el.offsetWidth === node.measured.width && el.offsetHeight === node.measured.height) {
        updates.set(id, { ...update, force: false });
      }
    }
    measure(updates, options);
  };
  declaredMeasures.add(unforced);
  // In place and before the view's first render: its resize observer takes the function once, when it is made.
  state.updateNodeInternals = unforced;
}

// The fitting goes by the document's own boxes, so that it frames every node even while the view is still being
// handed a large document slice by slice.
function documentBounds(doc: CanvasDocument): { x: number; y: number; width: number; height: number } | null {
  if (!doc.nodes.length) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const n of doc.nodes) {
    const box = nodeBox(n);
    left = Math.min(left, n.position.x);
    top = Math.min(top, n.position.y);
    right = Math.max(right, n.position.x + box.width);
    bottom = Math.max(bottom, n.position.y + box.height);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

function menuAtEvent(flow: { screenToFlowPosition: (p: CanvasPoint) => CanvasPoint }, e: { clientX: number; clientY: number }): MenuAt {
  return {
    client: { x: e.clientX, y: e.clientY },
    point: flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }),
  };
}

function endpoints(c: Connection | Edge): Endpoints {
  return {
    source: c.source,
    sourcePort: c.sourceHandle ?? '',
    target: c.target,
    targetPort: c.targetHandle ?? '',
  };
}

interface CacheEntry {
  selected: boolean;
  running: boolean;
  view: CardNode;
}

function GraphViewImpl(props: GraphViewProps) {
  const { doc, latest, selected, current, running, onLive, onDragEnd, onSelect, onConnect, onRefused } = props;
  const { onPaneMenu, onNodeMenu, onEdgeMenu, onDropData, onZoom } = props;
  const flow = useReactFlow<CardNode>();
  const viewStore = useStoreApi<CardNode>();
  useState(() => keepDeclaredMeasures(viewStore));
  const wrapper = useRef<HTMLDivElement>(null);
  // Keyed by the node record itself: an unchanged record gives back the same view node.
  const [cache] = useState(() => new WeakMap<CanvasNode, CacheEntry>());
  // The sizes the view measured, handed back with each new view node (the card's box until then): a view node
  // without a size makes the view forget its handles' places, hide the card and its edges, and measure it all
  // again (a selection of 2,000 cards would remount every edge).
  const [measured] = useState(() => new Map<string, { width: number; height: number }>());
  const dragBefore = useRef<CanvasDocument | null>(null);
  const far = useStore((s) => s.transform[2] < FAR_ZOOM);

  useImperativeHandle(
    props.apiRef,
    () => ({
      fitView: () => {
        const bounds = documentBounds(latest());
        void (bounds ? flow.fitBounds(bounds, FIT) : flow.fitView(FIT));
      },
      centre: () => {
        const box = wrapper.current?.getBoundingClientRect();
        if (!box) return { x: 0, y: 0 };
        return flow.screenToFlowPosition({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
      },
      toCanvas: (client) => flow.screenToFlowPosition(client),
    }),
    [flow, latest],
  );

  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const nodes = useMemo(() => {
    return doc.nodes.map((node) => {
      const isSelected = selectedSet.has(node.id);
      const isRunning = running.includes(node.id);
      const old = cache.get(node);
      if (old && old.selected === isSelected && old.running === isRunning) return old.view;
      const box = nodeBox(node);
      const view: CardNode = {
        id: node.id,
        type: 'canvas',
        position: node.position,
        data: { node, running: isRunning },
        selected: isSelected,
        width: box.width,
        // The view knows a card's box before it has measured it.
        initialHeight: box.height,
        measured: measured.get(node.id) ?? box,
        handles: handlesOf(node.kind, box.width),
      };
      cache.set(node, { selected: isSelected, running: isRunning, view });
      return view;
    });
  }, [doc.nodes, selectedSet, running, cache, measured]);

  // How many of the document's nodes the view holds: a large addition (an open, a paste) goes over a slice per
  // frame, so that no frame mounts hundreds of cards at once.
  const [handed, setHanded] = useState({ id: doc.id, count: 0 });
  const from = handed.id === doc.id ? Math.min(handed.count, nodes.length) : 0;
  const { transform, width, height } = viewStore.getState();
  const end = sliceEnd(
    doc.nodes,
    from,
    width && height ? { x: transform[0], y: transform[1], zoom: transform[2], width, height } : null,
  );
  useEffect(() => {
    if (handed.id === doc.id && handed.count === end) return;
    const frame = requestAnimationFrame(() => setHanded({ id: doc.id, count: end }));
    return () => cancelAnimationFrame(frame);
  }, [doc.id, end, handed]);
  const shownNodes = useMemo(() => (end < nodes.length ? nodes.slice(0, end) : nodes), [nodes, end]);

  const currentEdge = current?.type === 'edge' ? current.id : null;
  // Like the nodes, an unchanged edge record gives back the same view edge, so that the view redraws only the
  // edges that changed.
  const [edgeCache] = useState(() => new WeakMap<CanvasEdge, { selected: boolean; view: Edge }>());
  const edges = useMemo<Edge[]>(
    () =>
      doc.edges.map((e) => {
        const isCurrent = e.id === currentEdge;
        const old = edgeCache.get(e);
        if (old && old.selected === isCurrent) return old.view;
        const view: Edge = {
          id: e.id,
          source: e.from.node,
          sourceHandle: e.from.port,
          target: e.to.node,
          targetHandle: e.to.port,
          type: 'smoothstep',
          selected: isCurrent,
          style: isCurrent ? CURRENT_EDGE_STYLE : EDGE_STYLE,
        };
        edgeCache.set(e, { selected: isCurrent, view });
        return view;
      }),
    [doc.edges, currentEdge, edgeCache],
  );
  // The view indexes every connection again on each new edge list, a long task of its own with thousands of
  // them. A large change (an opening, a paste) hands its edges over with its second slice, not in the frame that
  // starts it with the first slice and the new selection; the view skips edges whose cards it does not hold yet,
  // so they still appear as their cards do.
  const complete = end >= nodes.length;
  const [hand, setHand] = useState<{ id: string; edges: Edge[]; holdFrom: number | null }>({
    id: doc.id,
    edges,
    holdFrom: null,
  });
  let shownEdges = hand.id === doc.id ? hand.edges : NO_EDGES;
  if (edges !== hand.edges) {
    if (complete || (hand.id === doc.id && hand.holdFrom !== null && hand.holdFrom !== from)) {
      shownEdges = edges;
      setHand({ id: doc.id, edges, holdFrom: null });
    } else if (hand.id !== doc.id || hand.holdFrom === null) {
      setHand({ id: doc.id, edges: shownEdges, holdFrom: from });
    }
  }

  const onNodesChange = useCallback(
    (changes: NodeChange<CardNode>[]) => {
      const moves = new Map<string, CanvasPoint>();
      let dragEnded = false;
      let selection: Set<string> | null = null;
      for (const c of changes) {
        if (c.type === 'position') {
          if (c.position) moves.set(c.id, { x: c.position.x, y: c.position.y });
          if (c.dragging === false) dragEnded = true;
        } else if (c.type === 'dimensions') {
          if (c.dimensions) measured.set(c.id, c.dimensions);
        } else if (c.type === 'select') {
          selection ??= new Set(selected);
          if (c.selected) selection.add(c.id);
          else selection.delete(c.id);
        }
      }
      if (moves.size) {
        if (!dragBefore.current) dragBefore.current = latest();
        onLive(movedNodes(latest(), moves));
      }
      if (dragEnded && dragBefore.current) {
        const before = dragBefore.current;
        dragBefore.current = null;
        onDragEnd(before, latest());
      }
      if (selection) {
        const ids = latest().nodes.filter((n) => selection.has(n.id)).map((n) => n.id);
        const keep = current?.type === 'node' && selection.has(current.id) ? current : null;
        onSelect(ids, keep ?? (ids.length ? { type: 'node', id: ids[ids.length - 1] } : current?.type === 'edge' ? current : null));
      }
    },
    [selected, current, latest, onLive, onDragEnd, onSelect, measured],
  );

  const onEdgesChange = useCallback(
    (changes: EdgeChange[]) => {
      for (const c of changes) {
        if (c.type === 'select' && c.selected) onSelect([], { type: 'edge', id: c.id });
      }
    },
    [onSelect],
  );

  const isValidConnection = useCallback(
    (c: Connection | Edge) => connectionRefusal(latest(), endpoints(c)) === null,
    [latest],
  );

  const onConnectEnd: OnConnectEnd = useCallback(
    (event: MouseEvent | TouchEvent, state: FinalConnectionState) => {
      if (state.isValid) return;
      const client = 'changedTouches' in event ? event.changedTouches[0] : event;
      const at = { client: { x: client.clientX, y: client.clientY }, point: flow.screenToFlowPosition({ x: client.clientX, y: client.clientY }) };
      if (state.toHandle && state.fromHandle && state.fromNode && state.toNode) {
        const from = state.fromHandle.type === 'source' ? state.fromHandle : state.toHandle;
        const to = state.fromHandle.type === 'source' ? state.toHandle : state.fromHandle;
        const why = connectionRefusal(latest(), {
          source: from.nodeId,
          sourcePort: from.id ?? '',
          target: to.nodeId,
          targetPort: to.id ?? '',
        });
        if (why) onRefused(why);
        return;
      }
      if (!state.toNode && state.fromHandle?.type === 'source') {
        onPaneMenu(at, { node: state.fromHandle.nodeId, port: state.fromHandle.id ?? '' });
      }
    },
    [flow, latest, onRefused, onPaneMenu],
  );

  const onConnectEndpoints = useCallback((c: Connection) => onConnect(endpoints(c)), [onConnect]);
  const onReconnect = useCallback((_old: Edge, c: Connection) => onConnect(endpoints(c)), [onConnect]);
  const onPaneContextMenu = useCallback(
    (e: MouseEvent | ReactMouseEvent) => {
      e.preventDefault();
      onPaneMenu(menuAtEvent(flow, e), null);
    },
    [flow, onPaneMenu],
  );
  const onNodeContextMenu = useCallback(
    (e: ReactMouseEvent, n: CardNode) => {
      e.preventDefault();
      onNodeMenu(n.id, menuAtEvent(flow, e));
    },
    [flow, onNodeMenu],
  );
  const onEdgeContextMenu = useCallback(
    (e: ReactMouseEvent, edge: Edge) => {
      e.preventDefault();
      onEdgeMenu(edge.id, menuAtEvent(flow, e));
    },
    [flow, onEdgeMenu],
  );
  const onMove = useCallback(
    (_e: MouseEvent | TouchEvent | null, viewport: { zoom: number }) => onZoom(Math.round(viewport.zoom * 100)),
    [onZoom],
  );

  // Busy while the view is still being handed the document's nodes; far out, the stylesheet draws every card in its
  // small form (one class for all of them, so crossing that zoom rebuilds nothing).
  return (
    <div
      className={`marlix-canvas-graph${far ? ' is-far' : ''}`}
      ref={wrapper}
      aria-busy={!complete}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        onDropData(e.dataTransfer, flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
      }}
    >
      <CanvasFarContext.Provider value={far}>
        <ReactFlow<CardNode>
          nodes={shownNodes}
          edges={shownEdges}
          nodeTypes={nodeTypes}
          onNodesChange={onNodesChange}
          onEdgesChange={onEdgesChange}
          onConnect={onConnectEndpoints}
          onReconnect={onReconnect}
          edgesReconnectable
          onConnectEnd={onConnectEnd}
          isValidConnection={isValidConnection}
          onPaneContextMenu={onPaneContextMenu}
          onNodeContextMenu={onNodeContextMenu}
          onEdgeContextMenu={onEdgeContextMenu}
          onPaneClick={props.onPaneClick}
          onMove={onMove}
          selectionOnDrag
          selectionMode={SelectionMode.Partial}
          panOnDrag={PAN_BUTTONS}
          panActivationKeyCode="Space"
          snapToGrid
          snapGrid={SNAP_GRID}
          onlyRenderVisibleElements
          deleteKeyCode={null}
          fitView
          fitViewOptions={FIT_ON_START}
          minZoom={0.2}
          maxZoom={2.8}
          connectionRadius={28}
          connectionLineStyle={CONNECTION_LINE}
          colorMode="dark"
          proOptions={PRO_OPTIONS}
        >
          <Background variant={BackgroundVariant.Dots} gap={22} size={1} />
          <CanvasMiniMap nodes={doc.nodes} />
          <Controls showInteractive={false} />
        </ReactFlow>
      </CanvasFarContext.Provider>
    </div>
  );
}

export const GraphView = memo(GraphViewImpl);
