// The painter's strokes: pointer positions on the shown box land on the layer's natural grid with the brush as wide
// as on screen, and undo and redo put back exactly the tiles a stroke changed.
import { describe, expect, it } from 'vitest';
import { MaskStrokes, type PaintRun, type Point } from './mask-strokes';
import { arraySurface, type ArraySurface } from './mask-test-surface';

const BLUE = [83, 154, 248] as const;

/** A plain rasteriser in place of a 2D context: opaque discs of the brush along every segment. */
function discs(surface: ArraySurface): PaintRun {
  const disc = (c: Point, r: number) => {
    for (let y = Math.max(0, Math.ceil(c.y - r)); y <= Math.min(surface.height - 1, c.y + r); y += 1)
      for (let x = Math.max(0, Math.ceil(c.x - r)); x <= Math.min(surface.width - 1, c.x + r); x += 1)
        if ((x - c.x) ** 2 + (y - c.y) ** 2 <= r * r) surface.data.set([...BLUE, 255], (y * surface.width + x) * 4);
  };
  return (from, points, width) => {
    let last = from ?? points[0];
    disc(last, width / 2);
    for (const p of points) {
      const steps = Math.max(1, Math.ceil(Math.hypot(p.x - last.x, p.y - last.y)));
      for (let i = 1; i <= steps; i += 1) disc({ x: last.x + ((p.x - last.x) * i) / steps, y: last.y + ((p.y - last.y) * i) / steps }, width / 2);
      last = p;
    }
  };
}

/** Typed arrays compared at once: a deep equality over 720,000 entries would take seconds. */
const same = (a: Uint8ClampedArray, b: Uint8ClampedArray) => a.length === b.length && a.every((v, i) => v === b[i]);

function setup(width: number, height: number) {
  const surface = arraySurface(width, height);
  return { surface, strokes: new MaskStrokes(surface, discs(surface), BLUE) };
}

describe('mask strokes', () => {
  it('paint at the natural grid of a layer shown at half its size, the brush twice as wide in layer pixels', () => {
    const { surface, strokes } = setup(400, 200);
    const box = { left: 10, top: 20, width: 200, height: 100 };
    // A 10 px brush on screen: 20 layer pixels across.
    expect(strokes.begin(box, 10, { x: 60, y: 70 })).toBe(true);
    strokes.queue([{ x: 110, y: 70 }]);
    // What is queued when the pointer lifts is painted too.
    expect(strokes.end()).toBe(true);
    expect([surface.alpha(100, 100), surface.alpha(200, 100), surface.alpha(150, 109)]).toEqual([255, 255, 255]);
    expect([surface.alpha(150, 112), surface.alpha(75, 100), surface.alpha(225, 100), surface.alpha(60, 50)]).toEqual([0, 0, 0, 0]);
    expect(strokes.state).toMatchObject({ canUndo: true, canRedo: false, steps: 1 });
  });

  it('a click paints a dot, undo puts back the tiles a stroke changed, redo the stroke, a box without area nothing', () => {
    const { surface, strokes } = setup(600, 300);
    const box = { left: 0, top: 0, width: 600, height: 300 };
    // A click alone: a dot as wide as the brush.
    strokes.begin(box, 30, { x: 40, y: 40 });
    strokes.end();
    expect([surface.alpha(40, 54), surface.alpha(26, 40), surface.alpha(40, 56), surface.alpha(56, 40)]).toEqual([255, 255, 0, 0]);
    const first = surface.data.slice();
    // Across both tile rows and all three columns, in two frames.
    strokes.begin(box, 30, { x: 100, y: 250 });
    strokes.queue([{ x: 300, y: 250 }]);
    strokes.flush();
    strokes.queue([{ x: 550, y: 250 }]);
    strokes.end();
    const second = surface.data.slice();
    // The first stroke's one tile, then the alpha of the whole layer: one byte a pixel, not four.
    expect(strokes.state.bytes).toBe(256 * 256 + 600 * 300);

    expect(strokes.undo()).toBe(true);
    expect(same(surface.data, first)).toBe(true);
    expect(strokes.state).toMatchObject({ canUndo: true, canRedo: true, steps: 1 });
    expect(strokes.redo()).toBe(true);
    expect(same(surface.data, second)).toBe(true);
    expect(strokes.state.steps).toBe(2);

    expect(strokes.begin({ left: 0, top: 0, width: 0, height: 300 }, 30, { x: 0, y: 0 })).toBe(false);
    expect(strokes.painting).toBe(false);
    expect(strokes.state).toMatchObject({ canRedo: false, steps: 2 });
  });
});
