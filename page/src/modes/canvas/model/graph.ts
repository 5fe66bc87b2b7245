// Walks over a document's edges: the run order of its generating nodes, reachability, and the box a node takes.
import type { CanvasDocument, CanvasEdge, CanvasNode } from '../../../ipc/records';
import { canvasNodePorts, isRunnableKind } from './ports';

/**
 * The runnable nodes, each after every runnable node upstream of it; unrelated nodes keep document order. The
 * walk keeps its own stack so that a long chain does not exhaust the call stack.
 */
export function upstreamFirstOrder(doc: Pick<CanvasDocument, 'nodes' | 'edges'>): string[] {
  const feeding = new Map<string, string[]>();
  for (const edge of doc.edges) {
    const list = feeding.get(edge.to.node);
    if (list) list.push(edge.from.node);
    else feeding.set(edge.to.node, [edge.from.node]);
  }
  const kinds = new Map(doc.nodes.map((n) => [n.id, n.kind as string]));
  const visited = new Set<string>();
  const order: string[] = [];
  for (const node of doc.nodes) {
    if (visited.has(node.id)) continue;
    visited.add(node.id);
    const stack: { id: string; next: number }[] = [{ id: node.id, next: 0 }];
    while (stack.length) {
      const top = stack[stack.length - 1];
      const feeders = feeding.get(top.id) ?? [];
      if (top.next < feeders.length) {
        const feeder = feeders[top.next++];
        if (!visited.has(feeder) && kinds.has(feeder)) {
          visited.add(feeder);
          stack.push({ id: feeder, next: 0 });
        }
        continue;
      }
      stack.pop();
      if (isRunnableKind(kinds.get(top.id))) order.push(top.id);
    }
  }
  return order;
}

/** Whether `b` can be reached from `a` along edge directions; `a` reaches itself. */
export function isDownstream(a: string, b: string, edges: readonly CanvasEdge[]): boolean {
  if (a === b) return true;
  const next = new Map<string, string[]>();
  for (const e of edges) {
    const list = next.get(e.from.node);
    if (list) list.push(e.to.node);
    else next.set(e.from.node, [e.to.node]);
  }
  const seen = new Set([a]);
  const stack = [a];
  while (stack.length) {
    for (const to of next.get(stack.pop()!) ?? []) {
      if (to === b) return true;
      if (!seen.has(to)) {
        seen.add(to);
        stack.push(to);
      }
    }
  }
  return false;
}

function hasText(v: unknown): v is string {
  return typeof v === 'string' && v.length > 0;
}

export interface NodeBox {
  width: number;
  height: number;
}

/** The width and least height of a node's card: room for its ports, and for a preview once it has a result. */
export function nodeBox(node: Pick<CanvasNode, 'kind' | 'params' | 'size'>): NodeBox {
  const withResult = hasText(node.params?.result_path);
  const base = node.size ?? (withResult ? { width: 200, height: 196 } : { width: 180, height: 110 });
  const portHeight = 42 + 24 * Math.max(canvasNodePorts(node.kind).inputs.length, 1);
  return {
    width: Math.max(base.width, 210),
    height: Math.max(base.height, portHeight + (withResult ? 138 : 42)),
  };
}
