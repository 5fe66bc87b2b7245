// The graph view on @xyflow/react, controlled by the mode's document: the view draws what the document says and
// hands every gesture back as a change to commit (`graph-gestures.ts`). View nodes and edges are derived from the
// document records and handed over a slice per frame (`graph-items.ts`); the cards declare their sizes and port
// places so that the view need not measure them (`graph-measure.ts`).
import { memo, useImperativeHandle, useRef, useState, type Ref } from 'react';
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  SelectionMode,
  useReactFlow,
  useStore,
  useStoreApi,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import type { CanvasDocument, CanvasPoint } from '../../ipc/records';
import { CanvasMiniMap } from './CanvasMiniMap';
import { useGraphGestures } from './graph-gestures';
import { useHandedEdges, useHandedNodes, useViewEdges, useViewNodes } from './graph-items';
import { keepDeclaredMeasures } from './graph-measure';
import { FAR_ZOOM } from './look';
import { nodeBox, type Endpoints, type PendingSource } from './model';
import { NodeCard, type CardNode } from './NodeCard';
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

function GraphViewImpl(props: GraphViewProps) {
  const { doc, latest, selected, current, running, onDropData } = props;
  const flow = useReactFlow<CardNode>();
  const viewStore = useStoreApi<CardNode>();
  useState(() => keepDeclaredMeasures(viewStore));
  const wrapper = useRef<HTMLDivElement>(null);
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

  const { nodes, noteMeasured } = useViewNodes(doc, selected, running);
  const { shownNodes, from, complete } = useHandedNodes(doc, nodes, viewStore.getState());
  const edges = useViewEdges(doc, current);
  const shownEdges = useHandedEdges(doc, edges, from, complete);
  const gestures = useGraphGestures(props, flow, noteMeasured);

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
          {...gestures}
          edgesReconnectable
          onPaneClick={props.onPaneClick}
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
