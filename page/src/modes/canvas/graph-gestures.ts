// The graph view's gestures handed back to the mode: moves, drag ends and selections read against the store's
// document as it is now, connections checked before they are made, and the context menus of the pane, the nodes and
// the edges at the pointer.
import { useCallback, useRef, type MouseEvent as ReactMouseEvent } from 'react';
import type { Connection, Edge, EdgeChange, FinalConnectionState, NodeChange, OnConnectEnd, ReactFlowInstance } from '@xyflow/react';
import type { CanvasDocument, CanvasPoint } from '../../ipc/records';
import type { GraphViewProps, MenuAt } from './GraphView';
import { connectionRefusal, movedNodes, type Endpoints } from './model';
import type { CardNode } from './NodeCard';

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

type GestureProps = Pick<
  GraphViewProps,
  | 'latest'
  | 'selected'
  | 'current'
  | 'onLive'
  | 'onDragEnd'
  | 'onSelect'
  | 'onConnect'
  | 'onRefused'
  | 'onPaneMenu'
  | 'onNodeMenu'
  | 'onEdgeMenu'
  | 'onZoom'
>;

export function useGraphGestures(
  props: GestureProps,
  flow: ReactFlowInstance<CardNode>,
  noteMeasured: (id: string, size: { width: number; height: number }) => void,
) {
  const { latest, selected, current, onLive, onDragEnd, onSelect, onConnect, onRefused } = props;
  const { onPaneMenu, onNodeMenu, onEdgeMenu, onZoom } = props;
  const dragBefore = useRef<CanvasDocument | null>(null);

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
          if (c.dimensions) noteMeasured(c.id, c.dimensions);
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
    [selected, current, latest, onLive, onDragEnd, onSelect, noteMeasured],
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

  return {
    onNodesChange,
    onEdgesChange,
    isValidConnection,
    onConnectEnd,
    onConnect: onConnectEndpoints,
    onReconnect,
    onPaneContextMenu,
    onNodeContextMenu,
    onEdgeContextMenu,
    onMove,
  };
}
