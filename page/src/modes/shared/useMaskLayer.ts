// The mask painter's layer on screen, for every mode that paints a mask over an image.
//
// The painting lives at the image's natural size (the file's stored pixel grid, the one the core uploads and checks
// a mask against) on a canvas that is never shown: a shown canvas of 4096 × 4096 would be copied and scaled by the
// compositor on every frame of a stroke. What the user sees is a second canvas at the size it is drawn on screen;
// each stroke run goes to both, and undo, redo and clear repaint the shown one from the natural layer. Pointer
// moves are gathered and painted once per animation frame.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { storedImageSize, type Pixels, type Rgb, type Surface } from './mask';
import { MaskStrokes, type Point, type StrokeState } from './mask-strokes';

export interface Grid {
  width: number;
  height: number;
}

function canvasSurface(canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D): Surface {
  return {
    get width() {
      return canvas.width;
    },
    get height() {
      return canvas.height;
    },
    read: (x, y, w, h) => ctx.getImageData(x, y, w, h),
    write: (p, x, y) => ctx.putImageData(new ImageData(new Uint8ClampedArray(p.data), p.width, p.height), x, y),
    clear: () => ctx.clearRect(0, 0, canvas.width, canvas.height),
  };
}

/** One run of a stroke: a dot where it starts, then the segments through its points. */
function drawRun(ctx: CanvasRenderingContext2D, colour: string, from: Point | null, points: readonly Point[], width: number) {
  ctx.strokeStyle = colour;
  ctx.fillStyle = colour;
  ctx.lineWidth = width;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const start = from ?? points[0];
  if (!from) {
    ctx.beginPath();
    ctx.arc(start.x, start.y, width / 2, 0, Math.PI * 2);
    ctx.fill();
  }
  const rest = from ? points : points.slice(1);
  if (!rest.length) return;
  ctx.beginPath();
  ctx.moveTo(start.x, start.y);
  for (const p of rest) ctx.lineTo(p.x, p.y);
  ctx.stroke();
}

/** A canvas holding the pixels, to encode them; null when the browser gives no 2D context. */
export function pixelsCanvas(p: Pixels): HTMLCanvasElement | null {
  const canvas = document.createElement('canvas');
  canvas.width = p.width;
  canvas.height = p.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.putImageData(new ImageData(new Uint8ClampedArray(p.data), p.width, p.height), 0, 0);
  return canvas;
}

/** The file's stored grid, read from its header; null when it cannot be fetched or is no header we read. */
async function storedGrid(url: string): Promise<Grid | null> {
  try {
    const reply = await fetch(url);
    if (!reply.ok) return null;
    return storedImageSize(new Uint8Array(await reply.arrayBuffer()));
  } catch {
    return null;
  }
}

/**
 * The grid to paint on for the image at `url`: the stored grid from the file's header (so a JPEG's orientation tag
 * does not turn it), or, when the header is not one we read, the size the page decoded. Null until it is known.
 */
export function useStoredGrid(url: string, decoded: Grid | null): Grid | null {
  const [fetched, setFetched] = useState<{ url: string; grid: Grid | null } | null>(null);
  useEffect(() => {
    if (!url) return;
    let current = true;
    void storedGrid(url).then((grid) => current && setFetched({ url, grid }));
    return () => {
      current = false;
    };
  }, [url]);
  const done = !!url && fetched?.url === url;
  const width = done ? (fetched?.grid?.width ?? decoded?.width) : undefined;
  const height = done ? (fetched?.grid?.height ?? decoded?.height) : undefined;
  // One object per size, so that the layer is made again only when the size changes.
  return useMemo(() => (width && height ? { width, height } : null), [width, height]);
}

export interface MaskLayerOptions {
  /** The natural grid of the image; no layer until it is known. */
  grid: Grid | null;
  /** The paint colour, opaque on the layer (the shown canvas gets its transparency from the page's style). */
  rgb: Rgb;
  /** The brush diameter in screen pixels. */
  brush: number;
  /** False while nothing may be painted (a save under way). */
  enabled?: boolean;
  /** How many strokes "撤销" can take back; the canvas keeps every stroke undoable. */
  undoDepth?: number;
}

export interface MaskLayer extends StrokeState {
  /** The layer exists: the grid is known and the pixels are allocated. */
  ready: boolean;
  handlers: {
    onPointerDown(e: ReactPointerEvent<HTMLCanvasElement>): void;
    onPointerMove(e: ReactPointerEvent<HTMLCanvasElement>): void;
    onPointerUp(e: ReactPointerEvent<HTMLCanvasElement>): void;
    onPointerCancel(e: ReactPointerEvent<HTMLCanvasElement>): void;
    onLostPointerCapture(e: ReactPointerEvent<HTMLCanvasElement>): void;
  };
  undo(): void;
  redo(): void;
  clear(): void;
  /** Forgets every step, as when the painter closes. */
  reset(): void;
  /** A stroke is open. */
  painting(): boolean;
  /** The layer's pixels at the natural grid; null without a layer. */
  pixels(): Pixels | null;
}

interface Layer {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
  strokes: MaskStrokes;
}

const NO_STEPS: StrokeState = { canUndo: false, canRedo: false, bytes: 0, steps: 0 };

/** The shown canvas to lay over the image, and its layer. */
export function useMaskLayer({ grid, rgb, brush, enabled = true, undoDepth }: MaskLayerOptions): [RefObject<HTMLCanvasElement | null>, MaskLayer] {
  const view = useRef<HTMLCanvasElement>(null);
  const layer = useRef<Layer | null>(null);
  const frame = useRef<number | null>(null);
  const [stacks, setStacks] = useState({ ready: false, ...NO_STEPS });
  const refresh = useCallback(() => {
    const l = layer.current;
    setStacks({ ready: !!l, ...(l ? l.strokes.state : NO_STEPS) });
  }, []);

  /** The shown canvas as the natural layer holds it, at the shown canvas's own size. */
  const redrawView = useCallback(() => {
    const el = view.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, el.width, el.height);
    const source = layer.current?.canvas;
    if (source && el.width && el.height) ctx.drawImage(source, 0, 0, el.width, el.height);
  }, []);

  // A grid gives the layer its size; the layer starts empty with nothing to undo.
  useEffect(() => {
    if (!grid) return;
    const canvas = document.createElement('canvas');
    canvas.width = grid.width;
    canvas.height = grid.height;
    // Kept in memory rather than on a graphics card: undo reads its tiles back at every stroke.
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return;
    // The pixels are allocated now rather than under the first stroke's pointer-down.
    ctx.putImageData(new ImageData(1, 1), 0, 0);
    const colour = `rgb(${rgb.join(', ')})`;
    const paint = (from: Point | null, points: readonly Point[], width: number) => {
      drawRun(ctx, colour, from, points, width);
      const el = view.current;
      const shown = el?.getContext('2d');
      if (!el || !shown || !el.width || !el.height) return;
      shown.setTransform(el.width / canvas.width, 0, 0, el.height / canvas.height, 0, 0);
      drawRun(shown, colour, from, points, width);
      shown.setTransform(1, 0, 0, 1, 0, 0);
    };
    layer.current = { canvas, ctx, strokes: new MaskStrokes(canvasSurface(canvas, ctx), paint, rgb, undoDepth) };
    redrawView();
    refresh();
    return () => {
      layer.current = null;
      // The browser holds a canvas's pixels until it is collected; an empty one frees them at once.
      canvas.width = 0;
      canvas.height = 0;
    };
  }, [view, grid, rgb, undoDepth, redrawView, refresh]);

  // The shown canvas has as many pixels as the screen gives its box, never more than the image has.
  useEffect(() => {
    const el = view.current;
    if (!el || !grid) return;
    const fit = () => {
      const ratio = window.devicePixelRatio || 1;
      const width = Math.min(grid.width, Math.round(el.clientWidth * ratio));
      const height = Math.min(grid.height, Math.round(el.clientHeight * ratio));
      if (width === el.width && height === el.height) return;
      el.width = width;
      el.height = height;
      redrawView();
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, [view, grid, redrawView]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const flush = () => {
    if (frame.current !== null) {
      cancelAnimationFrame(frame.current);
      frame.current = null;
    }
    layer.current?.strokes.flush();
  };

  const endStroke = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (frame.current !== null) {
      cancelAnimationFrame(frame.current);
      frame.current = null;
    }
    if (!layer.current?.strokes.end()) return;
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    refresh();
  };

  const step = useCallback(
    (change: (s: MaskStrokes) => unknown) => () => {
      const l = layer.current;
      if (l) change(l.strokes);
      redrawView();
      refresh();
    },
    [redrawView, refresh],
  );
  const undo = useMemo(() => step((s) => s.undo()), [step]);
  const redo = useMemo(() => step((s) => s.redo()), [step]);
  const clear = useMemo(() => step((s) => s.clear()), [step]);
  const reset = useMemo(() => step((s) => s.reset()), [step]);

  const layerApi: MaskLayer = {
    ...stacks,
    handlers: {
      onPointerDown(e) {
        const strokes = layer.current?.strokes;
        if (!strokes || !enabled) return;
        const box = e.currentTarget.getBoundingClientRect();
        if (box.width <= 0 || box.height <= 0) return;
        e.preventDefault();
        try {
          e.currentTarget.setPointerCapture?.(e.pointerId);
        } catch {
          // A pointer the browser no longer tracks cannot be captured; the stroke still paints.
        }
        // The dot under the pointer at once; the moves that follow wait for the next frame.
        strokes.begin(box, brush, { x: e.clientX, y: e.clientY });
        refresh();
      },
      onPointerMove(e) {
        const strokes = layer.current?.strokes;
        if (!strokes?.painting) return;
        e.preventDefault();
        // Every position the pointer reported since the last event, not only the last one.
        const native = e.nativeEvent;
        const all = typeof native.getCoalescedEvents === 'function' ? native.getCoalescedEvents() : [];
        strokes.queue((all.length ? all : [native]).map((p) => ({ x: p.clientX, y: p.clientY })));
        if (frame.current === null)
          frame.current = requestAnimationFrame(() => {
            frame.current = null;
            flush();
          });
      },
      onPointerUp: endStroke,
      onPointerCancel: endStroke,
      onLostPointerCapture: endStroke,
    },
    undo,
    redo,
    clear,
    reset,
    painting: () => !!layer.current?.strokes.painting,
    pixels() {
      const l = layer.current;
      return l ? l.ctx.getImageData(0, 0, l.canvas.width, l.canvas.height) : null;
    },
  };
  return [view, layerApi];
}
