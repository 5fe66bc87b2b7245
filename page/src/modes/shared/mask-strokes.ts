// The strokes of a mask painter without the screen: pointer positions read against the box the layer is shown in
// and turned into the layer's own pixels (the image's natural grid), the brush kept the same size on screen
// whatever the image's size, and every step (a stroke, a clear) kept for undo as the tiles it changed.
import { TileHistory, UNDO_DEPTH, type Rgb, type Surface } from './mask';

export interface Point {
  x: number;
  y: number;
}

/** Where the layer is shown on screen, in the pointer's coordinates. */
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Paints one run of a stroke in layer pixels: a dot where it starts (no `from`), then the segments through its points. */
export type PaintRun = (from: Point | null, points: readonly Point[], width: number) => void;

export interface StrokeState {
  canUndo: boolean;
  canRedo: boolean;
  /** Bytes the undo and redo stacks hold. */
  bytes: number;
  /** Steps on the layer now: made or redone, less the ones undone. */
  steps: number;
}

interface Open {
  box: Box;
  /** The brush diameter in layer pixels. */
  width: number;
  last: Point | null;
}

export class MaskStrokes {
  private readonly history: TileHistory;
  private open: Open | null = null;
  private pending: Point[] = [];
  private steps = 0;
  private readonly surface: Surface;
  private readonly paint: PaintRun;

  constructor(surface: Surface, paint: PaintRun, rgb: Rgb, depth = UNDO_DEPTH) {
    this.surface = surface;
    this.paint = paint;
    this.history = new TileHistory(surface, rgb, depth);
  }

  get painting(): boolean {
    return this.open !== null;
  }

  get state(): StrokeState {
    const h = this.history;
    return { canUndo: h.canUndo, canRedo: h.canRedo, bytes: h.bytes, steps: this.steps };
  }

  /** A stroke of a brush `brush` screen pixels wide, starting with a dot under the pointer. False for a box without area. */
  begin(box: Box, brush: number, at: Point): boolean {
    if (box.width <= 0 || box.height <= 0) return false;
    this.history.begin();
    this.steps += 1;
    this.open = { box, width: (brush * this.surface.width) / box.width, last: null };
    this.pending = [this.toLayer(at)];
    this.flush();
    return true;
  }

  /** Positions the pointer passed through; painted at the next `flush`. */
  queue(points: readonly Point[]): void {
    const open = this.open;
    if (open) for (const p of points) this.pending.push(this.toLayer(p));
  }

  /** Paints what was queued, keeping the tiles under it first. */
  flush(): void {
    const open = this.open;
    const points = this.pending;
    this.pending = [];
    if (!open || !points.length) return;
    // Segment by segment: one box around a frame's bending run would keep tiles the brush never reached.
    const pad = open.width / 2 + 2;
    let from = open.last ?? points[0];
    for (const p of points) {
      this.history.touch(Math.min(from.x, p.x) - pad, Math.min(from.y, p.y) - pad, Math.max(from.x, p.x) + pad, Math.max(from.y, p.y) + pad);
      from = p;
    }
    this.paint(open.last, points, open.width);
    open.last = points[points.length - 1];
  }

  /** Ends the open stroke, painting what is still queued. False when none was open. */
  end(): boolean {
    if (!this.open) return false;
    this.flush();
    this.open = null;
    this.history.end();
    return true;
  }

  undo(): boolean {
    const done = this.history.undo();
    if (done) this.steps -= 1;
    return done;
  }

  redo(): boolean {
    const done = this.history.redo();
    if (done) this.steps += 1;
    return done;
  }

  clear(): void {
    this.history.clear();
    this.steps += 1;
  }

  /** Forgets every step; the layer itself is left as it is. */
  reset(): void {
    this.open = null;
    this.pending = [];
    this.steps = 0;
    this.history.reset();
  }

  private toLayer(p: Point): Point {
    const { box } = this.open!;
    return {
      x: ((p.x - box.left) / box.width) * this.surface.width,
      y: ((p.y - box.top) / box.height) * this.surface.height,
    };
  }
}
