// The graph view's nodes and edges, derived from the document: reused while their record is the same object, so
// that a drag or a pan of a 2,000-node canvas touches only what moved, and handed to the view a slice per frame
// when a large change (an opening, a paste) brings many at once.
import { useEffect, useMemo, useState } from 'react';
import type { Edge, ReactFlowState } from '@xyflow/react';
import type { CanvasDocument, CanvasEdge, CanvasNode } from '../../ipc/records';
import { handlesOf } from './graph-measure';
import { nodeBox } from './model';
import type { CardNode } from './NodeCard';
import { sliceEnd } from './slices';
import type { CurrentItem } from './state';

const EDGE_STYLE = { stroke: 'rgba(193, 213, 210, 0.42)', strokeWidth: 1.6 } as const;
const CURRENT_EDGE_STYLE = { stroke: '#9ecbff', strokeWidth: 2.5 } as const;
const NO_EDGES: Edge[] = [];

interface CacheEntry {
  selected: boolean;
  running: boolean;
  view: CardNode;
}

type Size = { width: number; height: number };

/** The view node of every document node, and where to note the sizes the view measures. */
export function useViewNodes(
  doc: CanvasDocument,
  selected: readonly string[],
  running: readonly string[],
): { nodes: CardNode[]; noteMeasured: (id: string, size: Size) => void } {
  // Keyed by the node record itself: an unchanged record gives back the same view node.
  const [cache] = useState(() => new WeakMap<CanvasNode, CacheEntry>());
  // The sizes the view measured, handed back with each new view node (the card's box until then): a view node
  // without a size makes the view forget its handles' places, hide the card and its edges, and measure it all
  // again (a selection of 2,000 cards would remount every edge).
  const [measured] = useState(() => new Map<string, Size>());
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
  const noteMeasured = useMemo(() => (id: string, size: Size) => void measured.set(id, size), [measured]);
  return { nodes, noteMeasured };
}

/**
 * How many of the document's nodes the view holds: a large addition goes over a slice per frame, so that no frame
 * mounts hundreds of cards at once. `from` is where the slice of this frame starts; `complete` once all are held.
 */
export function useHandedNodes(
  doc: CanvasDocument,
  nodes: CardNode[],
  view: Pick<ReactFlowState<CardNode>, 'transform' | 'width' | 'height'>,
): { shownNodes: CardNode[]; from: number; complete: boolean } {
  const [handed, setHanded] = useState({ id: doc.id, count: 0 });
  const from = handed.id === doc.id ? Math.min(handed.count, nodes.length) : 0;
  const { transform, width, height } = view;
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
  return { shownNodes, from, complete: end >= nodes.length };
}

/** The view edge of every document edge, the current one drawn in its own style. */
export function useViewEdges(doc: CanvasDocument, current: CurrentItem): Edge[] {
  const currentEdge = current?.type === 'edge' ? current.id : null;
  // Like the nodes, an unchanged edge record gives back the same view edge, so that the view redraws only the
  // edges that changed.
  const [edgeCache] = useState(() => new WeakMap<CanvasEdge, { selected: boolean; view: Edge }>());
  return useMemo<Edge[]>(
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
}

/**
 * The edges the view is handed. The view indexes every connection again on each new edge list, a long task of its
 * own with thousands of them. A large change (an opening, a paste) hands its edges over with its second slice, not
 * in the frame that starts it with the first slice and the new selection; the view skips edges whose cards it does
 * not hold yet, so they still appear as their cards do.
 */
export function useHandedEdges(doc: CanvasDocument, edges: Edge[], from: number, complete: boolean): Edge[] {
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
  return shownEdges;
}
