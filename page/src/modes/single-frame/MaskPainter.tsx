// The mask painter: the main image at its stored pixel grid (the one the core uploads, so a JPEG's orientation
// tag does not turn it here), strokes with undo and redo, and the save of the mask through the core.
//
// The painting lives at the image's natural size on a canvas that is never shown: a shown canvas of 4096 × 4096
// would be copied and scaled by the compositor on every frame of a stroke. What the user sees is a second canvas
// at the size it is drawn on screen; each stroke segment goes to both, and undo, redo and clear repaint the shown
// one from the natural layer. Pointer moves are gathered and painted once per animation frame.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { errorText } from '../../ipc';
import { watchThumbnail, type ThumbnailState } from '../../previews/watchers';
import { saveMask } from './actions';
import { useSingleFrame } from './context';
import { exportMask, PAINT_RGB, storedImageSize, TileHistory, type Pixels, type Surface } from '../shared/mask';

const BRUSH_MIN = 12;
const BRUSH_MAX = 120;
// Opaque on the layer, which is shown at 0.55: overlapping segments of a stroke do not darken where they meet.
const PAINT = `rgb(${PAINT_RGB.join(', ')})`;

/** Kept while the page lives, like the user's last choice. */
let lastBrush = 42;

interface Point {
  x: number;
  y: number;
}

/** The painting at the image's natural size, off screen. */
interface Layer {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
}

interface Stroke {
  /** The shown canvas's box when the stroke began: the pointer's position is read against it. */
  box: DOMRect;
  /** The brush diameter in natural pixels. */
  width: number;
  last: Point | null;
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

/** One run of a stroke, in natural pixels: a dot where it starts, then the segments through its points. */
function drawRun(ctx: CanvasRenderingContext2D, from: Point | null, points: readonly Point[], width: number) {
  ctx.strokeStyle = PAINT;
  ctx.fillStyle = PAINT;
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

function encodePng(mask: Pixels): string {
  const canvas = document.createElement('canvas');
  canvas.width = mask.width;
  canvas.height = mask.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('无法生成蒙版图片');
  ctx.putImageData(new ImageData(new Uint8ClampedArray(mask.data), mask.width, mask.height), 0, 0);
  return canvas.toDataURL('image/png');
}

interface Grid {
  width: number;
  height: number;
}

/** The file's stored grid, read from its header; the decoded size when the header is not one we read. */
async function gridOf(url: string): Promise<Grid | null> {
  try {
    const reply = await fetch(url);
    if (!reply.ok) return null;
    return storedImageSize(new Uint8Array(await reply.arrayBuffer()));
  } catch {
    return null;
  }
}

export function MaskPainter({ taskId }: { taskId: string }) {
  const { state, store, actions } = useSingleFrame();
  const task = state.tasks.find((t) => t.id === taskId) ?? null;
  const path = task?.sourceImagePath ?? '';
  const [image, setImage] = useState<ThumbnailState>({ url: '', status: 'idle', error: '' });
  const [fetched, setFetched] = useState<{ url: string; grid: Grid | null } | null>(null);
  const [natural, setNatural] = useState<Grid | null>(null);
  const [brush, setBrush] = useState(lastBrush);
  const [brushShown, setBrushShown] = useState(false);
  const [stacks, setStacks] = useState({ ready: false, canUndo: false, canRedo: false, bytes: 0 });
  const [saving, setSaving] = useState(false);
  const view = useRef<HTMLCanvasElement>(null);
  const cursor = useRef<HTMLDivElement>(null);
  const layer = useRef<Layer | null>(null);
  const history = useRef<TileHistory | null>(null);
  const stroke = useRef<Stroke | null>(null);
  const pending = useRef<Point[]>([]);
  const frame = useRef<number | null>(null);
  const brushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refresh = useCallback(() => {
    const h = history.current;
    setStacks({ ready: !!h, canUndo: !!h?.canUndo, canRedo: !!h?.canRedo, bytes: h?.bytes ?? 0 });
  }, []);

  const close = useCallback(() => {
    history.current?.reset();
    store.dispatch({ type: 'painter', taskId: null });
  }, [store]);

  useEffect(() => watchThumbnail(path, { full: true, active: !!path }, setImage), [path]);

  useEffect(() => {
    if (image.status !== 'loaded') return;
    let current = true;
    void gridOf(image.url).then((g) => current && setFetched({ url: image.url, grid: g }));
    return () => {
      current = false;
    };
  }, [image]);

  useEffect(() => {
    if (image.status === 'error') store.dispatch({ type: 'status', text: `主编辑图加载失败：${image.error || '无法读取图片'}` });
  }, [image, store]);

  // The header's grid; only when the file cannot be read again, the size the view decoded.
  const done = fetched?.url === image.url;
  const gridFound = done ? fetched?.grid : null;
  const gw = gridFound?.width ?? (done ? natural?.width : undefined);
  const gh = gridFound?.height ?? (done ? natural?.height : undefined);
  const grid = useMemo(() => (gw && gh ? { width: gw, height: gh } : null), [gw, gh]);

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

  // A loaded image gives the layer its size; the layer starts empty with nothing to undo.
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
    layer.current = { canvas, ctx };
    history.current = new TileHistory(canvasSurface(canvas, ctx));
    redrawView();
    refresh();
    return () => {
      layer.current = null;
      history.current = null;
      // The browser holds a canvas's pixels until it is collected; an empty one frees them at once.
      canvas.width = 0;
      canvas.height = 0;
    };
  }, [grid, redrawView, refresh]);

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
  }, [grid, redrawView]);

  /** Paints the points gathered since the last frame onto both canvases, keeping the tiles under them first. */
  const flush = useCallback(() => {
    if (frame.current !== null) {
      cancelAnimationFrame(frame.current);
      frame.current = null;
    }
    const s = stroke.current;
    const points = pending.current;
    const l = layer.current;
    pending.current = [];
    if (!s || !l || !points.length) return;
    // Segment by segment: one box around a frame's bending run would keep tiles the brush never reached.
    const pad = s.width / 2 + 2;
    let from = s.last ?? points[0];
    for (const p of points) {
      history.current?.touch(
        Math.min(from.x, p.x) - pad,
        Math.min(from.y, p.y) - pad,
        Math.max(from.x, p.x) + pad,
        Math.max(from.y, p.y) + pad,
      );
      from = p;
    }
    drawRun(l.ctx, s.last, points, s.width);
    const el = view.current;
    const ctx = el?.getContext('2d');
    if (el && ctx && el.width && el.height) {
      ctx.setTransform(el.width / l.canvas.width, 0, 0, el.height / l.canvas.height, 0, 0);
      drawRun(ctx, s.last, points, s.width);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
    }
    s.last = points[points.length - 1];
  }, []);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      if (brushTimer.current) clearTimeout(brushTimer.current);
    },
    [],
  );

  const undo = useCallback(() => {
    history.current?.undo();
    redrawView();
    refresh();
  }, [redrawView, refresh]);
  const redo = useCallback(() => {
    history.current?.redo();
    redrawView();
    refresh();
  }, [redrawView, refresh]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      const key = e.key.toLowerCase();
      if (key === 'z' && !e.shiftKey) {
        e.preventDefault();
        undo();
      } else if ((key === 'z' && e.shiftKey) || key === 'y') {
        e.preventDefault();
        redo();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [undo, redo]);

  const toNatural = (s: Stroke, e: { clientX: number; clientY: number }): Point => {
    const l = layer.current!;
    return {
      x: ((e.clientX - s.box.left) / s.box.width) * l.canvas.width,
      y: ((e.clientY - s.box.top) / s.box.height) * l.canvas.height,
    };
  };

  // The brush outline follows the pointer without a render of the painter.
  const track = (e: ReactPointerEvent) => {
    const el = view.current;
    const outline = cursor.current;
    if (!el || !outline) return;
    const box = el.getBoundingClientRect();
    outline.style.display = 'block';
    outline.style.transform = `translate(${e.clientX - box.left - brush / 2}px, ${e.clientY - box.top - brush / 2}px)`;
  };

  const endStroke = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!stroke.current) return;
    flush();
    stroke.current = null;
    history.current?.end();
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    refresh();
  };

  const save = async () => {
    const l = layer.current;
    let url: string | null;
    try {
      url = l ? exportMask(l.ctx.getImageData(0, 0, l.canvas.width, l.canvas.height), encodePng) : null;
    } catch (e) {
      store.dispatch({ type: 'status', text: errorText(e) });
      return;
    }
    setSaving(true);
    const ok = await saveMask(actions, taskId, url);
    setSaving(false);
    if (ok) close();
  };

  return (
    <div className="marlix-modal-backdrop marlix-sf-painter-backdrop">
      <div className="marlix-modal marlix-sf-painter" role="dialog" aria-modal="true" aria-label="标记局部修改区域">
        <div className="marlix-sf-painter-head">
          <div>
            <div className="marlix-modal-title">标记局部修改区域</div>
            <div className="marlix-modal-subtitle">涂抹需要重绘的区域，未涂抹区域会尽量保持不变。</div>
          </div>
          <div className="marlix-sf-row marlix-sf-wrap">
            <span className="marlix-dock-note">画笔 {brush}px</span>
            <input
              type="range"
              aria-label="画笔"
              min={BRUSH_MIN}
              max={BRUSH_MAX}
              value={brush}
              onChange={(e) => {
                const size = Number(e.target.value);
                lastBrush = size;
                setBrush(size);
                setBrushShown(true);
                if (brushTimer.current) clearTimeout(brushTimer.current);
                brushTimer.current = setTimeout(() => setBrushShown(false), 900);
              }}
            />
            <button type="button" className="marlix-button" title="撤回" disabled={!stacks.canUndo} onClick={undo}>
              撤回
            </button>
            <button type="button" className="marlix-button" title="重做" disabled={!stacks.canRedo} onClick={redo}>
              重做
            </button>
            <button
              type="button"
              className="marlix-button"
              disabled={!stacks.ready}
              onClick={() => {
                history.current?.clear();
                redrawView();
                refresh();
              }}
            >
              清除
            </button>
            <button type="button" className="marlix-button" onClick={close}>
              取消
            </button>
            <button
              type="button"
              className="marlix-button marlix-button-primary"
              disabled={saving || !grid}
              onClick={() => void save()}
            >
              保存标记
            </button>
          </div>
        </div>
        <div className="marlix-sf-painter-body">
          {image.status === 'error' ? (
            <div className="marlix-error-box" data-testid="sf-painter-error">
              主编辑图加载失败：{image.error || '无法读取图片'}
            </div>
          ) : !image.url ? (
            <div className="marlix-dock-note">{path ? '主编辑图加载中...' : '请先选择主编辑图'}</div>
          ) : (
            <div
              className="marlix-sf-painter-stage"
              style={
                grid
                  ? // As large as 72% of the window's height and the dialog's width allow, in the image's proportion.
                    { aspectRatio: `${grid.width} / ${grid.height}`, width: `min(100%, ${(72 * grid.width) / grid.height}vh)` }
                  : { visibility: 'hidden' }
              }
            >
              <img
                src={image.url}
                alt="局部修改源图"
                draggable={false}
                className="marlix-sf-painter-image"
                onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
              />
              <canvas
                ref={view}
                className="marlix-sf-painter-layer"
                data-testid="sf-mask-layer"
                data-grid={stacks.ready && grid ? `${grid.width}x${grid.height}` : undefined}
                data-undo-bytes={stacks.bytes}
                onPointerDown={(e) => {
                  const l = layer.current;
                  const box = e.currentTarget.getBoundingClientRect();
                  if (!l || box.width <= 0 || box.height <= 0) return;
                  e.preventDefault();
                  track(e);
                  history.current?.begin();
                  stroke.current = { box, width: (brush * l.canvas.width) / box.width, last: null };
                  try {
                    e.currentTarget.setPointerCapture?.(e.pointerId);
                  } catch {
                    // A pointer the browser no longer tracks cannot be captured; the stroke still paints.
                  }
                  // The dot under the pointer at once; the moves that follow wait for the next frame.
                  pending.current = [toNatural(stroke.current, e)];
                  flush();
                  refresh();
                }}
                onPointerMove={(e) => {
                  track(e);
                  const s = stroke.current;
                  if (!s) return;
                  e.preventDefault();
                  // Every position the pointer reported since the last event, not only the last one.
                  const native = e.nativeEvent;
                  const all = typeof native.getCoalescedEvents === 'function' ? native.getCoalescedEvents() : [];
                  for (const p of all.length ? all : [native]) pending.current.push(toNatural(s, p));
                  if (frame.current === null)
                    frame.current = requestAnimationFrame(() => {
                      frame.current = null;
                      flush();
                    });
                }}
                onPointerUp={endStroke}
                onPointerCancel={endStroke}
                onLostPointerCapture={endStroke}
                onPointerLeave={() => {
                  if (!stroke.current && cursor.current) cursor.current.style.display = 'none';
                }}
              />
              <div ref={cursor} className="marlix-sf-brush" style={{ width: brush, height: brush, left: 0, top: 0, display: 'none' }} />
              {brushShown && (
                <div className="marlix-sf-brush-preview" style={{ width: Math.max(28, brush), height: Math.max(28, brush) }}>
                  {brush}px
                </div>
              )}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
