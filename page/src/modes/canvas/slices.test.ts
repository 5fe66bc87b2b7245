import { describe, expect, it } from 'vitest';
import type { CanvasNode } from '../../ipc/records';
import { SLICE_AT_ONCE, SLICE_TOTAL, SLICE_VISIBLE, sliceEnd, type ViewArea } from './slices';

// A grid of cards 260 apart, 40 to a row, as a large pasted or opened document lies.
function grid(count: number): CanvasNode[] {
  return Array.from({ length: count }, (_, k) => ({
    id: `n${k}`,
    kind: 'text',
    params: {},
    position: { x: (k % 40) * 260, y: Math.floor(k / 40) * 220 },
  }));
}

// Hands the whole document over as the view would, frame by frame; answers each slice's [from, end).
function slices(nodes: CanvasNode[], from: number, area: ViewArea | null): [number, number][] {
  const out: [number, number][] = [];
  while (from < nodes.length) {
    const end = sliceEnd(nodes, from, area);
    expect(end).toBeGreaterThan(from);
    out.push([from, end]);
    from = end;
  }
  return out;
}

describe('a large document reaches the view in slices', () => {
  const nodes = grid(2000);
  // At the least zoom, a 900 × 600 view over the grid's top-left corner: about 17 columns of 14 rows.
  const corner: ViewArea = { x: 0, y: 0, zoom: 0.2, width: 900, height: 600 };
  const inside = (n: CanvasNode) => n.position.x <= 4500 && n.position.y <= 3000;

  it('hands a change of a few dozen nodes over at once', () => {
    expect(slices(nodes, 2000 - SLICE_AT_ONCE, corner)).toEqual([[2000 - SLICE_AT_ONCE, 2000]]);
  });

  it('without a known area counts every node as visible', () => {
    const parts = slices(nodes, 0, null);
    for (const [from, end] of parts.slice(0, -1)) expect(end - from).toBe(SLICE_VISIBLE);
    expect(parts[parts.length - 1][1] - parts[parts.length - 1][0]).toBeLessThanOrEqual(SLICE_AT_ONCE);
  });

  it('mounts at most a few dozen visible cards per slice and hands over the rest in large steps, in order', () => {
    const parts = slices(nodes, 0, corner);
    for (const [from, end] of parts) {
      expect(nodes.slice(from, end).filter(inside).length).toBeLessThanOrEqual(SLICE_VISIBLE);
      expect(end - from).toBeLessThanOrEqual(SLICE_TOTAL);
    }
    expect(parts[parts.length - 1][1]).toBe(2000);
    expect(parts.length).toBeLessThan(2000 / SLICE_VISIBLE);
  });
});
