// The graph view on @xyflow/react, controlled by the mode's document: the view draws what the document says and
// hands every gesture back as a change to commit. View nodes are derived per document node and reused while the
// node record is the same object, so a drag or a pan of a 2,000-node canvas touches only what moved.
import { useCallback, useImperativeHandle, useMemo, useRef, useState, type Ref } from 'react';
import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  SelectionMode,
  useReactFlow,
  type Connection,
  type Edge,
  type EdgeChange,
  type FinalConnectionState,
  type NodeChange,
  type OnConnectEnd,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import type { CanvasDocument, CanvasNode, CanvasPoint } from '../ipc/records';
import { miniMapColour } from './look';
import { connectionRefusal, movedNodes, nodeBox, type Endpoints, type PendingSource } from './model';
import { NodeCard, type CardNode } from './NodeCard';
import type { CurrentItem } from './state';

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
  onZoom: (zoom: number) => void;
}

const nodeTypes = { canvas: NodeCard };
const FIT = { padding: 0.16, duration: 220 } as const;

interface CacheEntry {
  selected: boolean;
  running: boolean;
  view: CardNode;
}

export function GraphView(props: GraphViewProps) {
  const { doc, latest, selected, current, running, onLive, onDragEnd, onSelect, onConnect, onRefused } = props;
  const flow = useReactFlow<CardNode>();
  const wrapper = useRef<HTMLDivElement>(null);
  // Keyed by the node record itself: an unchanged record gives back the same view node.
  const [cache] = useState(() => new WeakMap<CanvasNode, CacheEntry>());
  const dragBefore = useRef<CanvasDocument | null>(null);

  useImperativeHandle(
    props.apiRef,
    () => ({
      fitView: () => void flow.fitView(FIT),
      centre: () => {
        const box = wrapper.current?.getBoundingClientRect();
        if (!box) return { x: 0, y: 0 };
        return flow.screenToFlowPosition({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
      },
      toCanvas: (client) => flow.screenToFlowPosition(client),
    }),
    [flow],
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
        // The mini-map and the fitting know a card's box before the view has measured it.
        initialHeight: box.height,
      };
      cache.set(node, { selected: isSelected, running: isRunning, view });
      return view;
    });
  }, [doc.nodes, selectedSet, running, cache]);

  const currentEdge = current?.type === 'edge' ? current.id : null;
  const edges = useMemo<Edge[]>(
    () =>
      doc.edges.map((e) => ({
        id: e.id,
        source: e.from.node,
        sourceHandle: e.from.port,
        target: e.to.node,
        targetHandle: e.to.port,
        type: 'smoothstep',
        selected: e.id === currentEdge,
        style:
          e.id === currentEdge
            ? { stroke: '#9ecbff', strokeWidth: 2.5 }
            : { stroke: 'rgba(193, 213, 210, 0.42)', strokeWidth: 1.6 },
      })),
    [doc.edges, currentEdge],
  );

  const onNodesChange = useCallback(
    (changes: NodeChange<CardNode>[]) => {
      const moves = new Map<string, CanvasPoint>();
      let dragEnded = false;
      let selection: Set<string> | null = null;
      for (const c of changes) {
        if (c.type === 'position') {
          if (c.position) moves.set(c.id, { x: c.position.x, y: c.position.y });
          if (c.dragging === false) dragEnded = true;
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
    [selected, current, latest, onLive, onDragEnd, onSelect],
  );

  const onEdgesChange = useCallback(
    (changes: EdgeChange[]) => {
      for (const c of changes) {
        if (c.type === 'select' && c.selected) onSelect([], { type: 'edge', id: c.id });
      }
    },
    [onSelect],
  );

  const endpoints = (c: Connection | Edge): Endpoints => ({
    source: c.source,
    sourcePort: c.sourceHandle ?? '',
    target: c.target,
    targetPort: c.targetHandle ?? '',
  });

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
        props.onPaneMenu(at, { node: state.fromHandle.nodeId, port: state.fromHandle.id ?? '' });
      }
    },
    [flow, latest, onRefused, props],
  );

  const menuAt = (e: { clientX: number; clientY: number }): MenuAt => ({
    client: { x: e.clientX, y: e.clientY },
    point: flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }),
  });

  return (
    <div
      className="marlix-canvas-graph"
      ref={wrapper}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        props.onDropData(e.dataTransfer, flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
      }}
    >
      <ReactFlow<CardNode>
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onConnect={(c) => onConnect(endpoints(c))}
        onReconnect={(_old, c) => onConnect(endpoints(c))}
        edgesReconnectable
        onConnectEnd={onConnectEnd}
        isValidConnection={isValidConnection}
        onPaneContextMenu={(e) => {
          e.preventDefault();
          props.onPaneMenu(menuAt(e), null);
        }}
        onNodeContextMenu={(e, n) => {
          e.preventDefault();
          props.onNodeMenu(n.id, menuAt(e));
        }}
        onEdgeContextMenu={(e, edge) => {
          e.preventDefault();
          props.onEdgeMenu(edge.id, menuAt(e));
        }}
        onPaneClick={props.onPaneClick}
        onMove={(_e, viewport) => props.onZoom(viewport.zoom)}
        selectionOnDrag
        selectionMode={SelectionMode.Partial}
        panOnDrag={[1, 2]}
        panActivationKeyCode="Space"
        snapToGrid
        snapGrid={[16, 16]}
        onlyRenderVisibleElements
        deleteKeyCode={null}
        fitView
        fitViewOptions={{ padding: 0.16 }}
        minZoom={0.2}
        maxZoom={2.8}
        connectionRadius={28}
        connectionLineStyle={{ stroke: '#9ecbff', strokeWidth: 2 }}
        colorMode="dark"
        proOptions={{ hideAttribution: true }}
      >
        <Background variant={BackgroundVariant.Dots} gap={22} size={1} />
        <MiniMap<CardNode> nodeColor={(n) => miniMapColour(n.data?.node?.kind)} pannable zoomable />
        <Controls showInteractive={false} />
      </ReactFlow>
    </div>
  );
}
