// A document of thousands of nodes reaches the graph view a slice per frame: mounting a card is the costly part,
// so a slice holds a handful of cards inside the visible area, and any number up to a bound outside it (the view
// mounts none of those). A change of a few dozen nodes goes over at once.
import type { CanvasNode } from '../../ipc/records';
import { nodeBox } from './model';

export interface ViewArea {
  /** The view's translation and zoom (screen = canvas · zoom + translation). */
  x: number;
  y: number;
  zoom: number;
  /** The view's size on screen. */
  width: number;
  height: number;
}

/** A change of up to this many nodes goes over at once. */
export const SLICE_AT_ONCE = 40;
/** Cards inside the visible area one slice mounts at most: a handful, so that a slice fits in a frame. */
export const SLICE_VISIBLE = 5;
/** Nodes one slice hands over at most (those outside the visible area cost the view little). */
export const SLICE_TOTAL = 1000;

function isInside(node: CanvasNode, area: ViewArea): boolean {
  const box = nodeBox(node);
  const left = -area.x / area.zoom;
  const top = -area.y / area.zoom;
  const right = left + area.width / area.zoom;
  const bottom = top + area.height / area.zoom;
  const { x, y } = node.position;
  return x + box.width >= left && x <= right && y + box.height >= top && y <= bottom;
}

/**
 * Where the next slice ends: the view is handed `nodes[0, end)`, of which `[0, from)` it holds already. Without a
 * known area every node counts as visible.
 */
export function sliceEnd(nodes: readonly CanvasNode[], from: number, area: ViewArea | null): number {
  if (nodes.length - from <= SLICE_AT_ONCE) return nodes.length;
  let visible = 0;
  let end = from;
  while (end < nodes.length && end - from < SLICE_TOTAL) {
    if (!area || isInside(nodes[end], area)) {
      if (visible === SLICE_VISIBLE) break;
      visible += 1;
    }
    end += 1;
  }
  return end;
}
