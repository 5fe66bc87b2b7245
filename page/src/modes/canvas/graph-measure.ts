// What each card declares to the graph view so that the view need not measure it: its port dots' places, and the
// measures that then go unforced.
import { Position, type NodeHandle, type ReactFlowState } from '@xyflow/react';
import { canvasNodePorts } from './model';
import type { CardNode } from './NodeCard';

// Where the card draws its port dots (NodeCard: 10 px dots centred on the border at 48 + 24·n): handed to the view
// with each node, so that it need not find and measure every dot of every card it mounts.
const HANDLE_SIZE = 10;
export function handlesOf(kind: string, width: number): NodeHandle[] {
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

export function keepDeclaredMeasures(store: { getState: () => ReactFlowState<CardNode> }) {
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
