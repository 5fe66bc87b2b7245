// The mask painter: the main image at its stored pixel grid (the one the core uploads, so a JPEG's orientation
// tag does not turn it here), a drawing layer of that size laid over it, strokes with undo and redo, and the
// save of the mask through the core.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { errorText } from '../ipc';
import { watchThumbnail, type ThumbnailState } from '../previews/watchers';
import { saveMask } from './actions';
import { useSingleFrame } from './context';
import { exportMask, PAINT_RGB, storedImageSize, TileHistory, type Pixels, type Surface } from './mask';

const BRUSH_MIN = 12;
const BRUSH_MAX = 120;
// Opaque on the layer, which is shown at 0.55: overlapping segments of a stroke do not darken where they meet.
const PAINT = `rgb(${PAINT_RGB.join(', ')})`;

/** Kept while the page lives, like the user's last choice. */
let lastBrush = 42;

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
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [stacks, setStacks] = useState({ ready: false, canUndo: false, canRedo: false, bytes: 0 });
  const [saving, setSaving] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const history = useRef<TileHistory | null>(null);
  const stroke = useRef<{ last: { x: number; y: number } | null } | null>(null);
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

  // A loaded image gives the layer its size; the layer starts empty with nothing to undo.
  useEffect(() => {
    const el = canvas.current;
    if (!el || !grid) return;
    el.width = grid.width;
    el.height = grid.height;
    const ctx = el.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, el.width, el.height);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    history.current = new TileHistory(canvasSurface(el, ctx));
    refresh();
  }, [grid, refresh]);

  const undo = useCallback(() => {
    history.current?.undo();
    refresh();
  }, [refresh]);
  const redo = useCallback(() => {
    history.current?.redo();
    refresh();
  }, [refresh]);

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

  useEffect(
    () => () => {
      if (brushTimer.current) clearTimeout(brushTimer.current);
    },
    [],
  );

  const paint = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    const box = el?.getBoundingClientRect();
    if (!el || !ctx || !box || box.width <= 0 || box.height <= 0 || !stroke.current) return;
    const point = {
      x: ((e.clientX - box.left) / box.width) * el.width,
      y: ((e.clientY - box.top) / box.height) * el.height,
    };
    const width = (brush * el.width) / box.width;
    const last = stroke.current.last;
    const pad = width / 2 + 2;
    const from = last ?? point;
    history.current?.touch(
      Math.min(from.x, point.x) - pad,
      Math.min(from.y, point.y) - pad,
      Math.max(from.x, point.x) + pad,
      Math.max(from.y, point.y) + pad,
    );
    ctx.strokeStyle = PAINT;
    ctx.fillStyle = PAINT;
    ctx.lineWidth = width;
    if (last) {
      ctx.beginPath();
      ctx.moveTo(last.x, last.y);
      ctx.lineTo(point.x, point.y);
      ctx.stroke();
    } else {
      ctx.beginPath();
      ctx.arc(point.x, point.y, width / 2, 0, Math.PI * 2);
      ctx.fill();
    }
    stroke.current.last = point;
  };

  const track = (e: ReactPointerEvent) => {
    const box = canvas.current?.getBoundingClientRect();
    if (box) setPointer({ x: e.clientX - box.left, y: e.clientY - box.top });
  };

  const endStroke = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!stroke.current) return;
    stroke.current = null;
    history.current?.end();
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    refresh();
  };

  const save = async () => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    let url: string | null;
    try {
      url = el && ctx && el.width && el.height ? exportMask(ctx.getImageData(0, 0, el.width, el.height), encodePng) : null;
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
                ref={canvas}
                className="marlix-sf-painter-layer"
                data-testid="sf-mask-layer"
                data-undo-bytes={stacks.bytes}
                onPointerDown={(e) => {
                  e.preventDefault();
                  track(e);
                  history.current?.begin();
                  stroke.current = { last: null };
                  try {
                    e.currentTarget.setPointerCapture?.(e.pointerId);
                  } catch {
                    // A pointer the browser no longer tracks cannot be captured; the stroke still paints.
                  }
                  paint(e);
                  refresh();
                }}
                onPointerMove={(e) => {
                  track(e);
                  if (stroke.current) {
                    e.preventDefault();
                    paint(e);
                  }
                }}
                onPointerUp={endStroke}
                onPointerCancel={endStroke}
                onLostPointerCapture={endStroke}
                onPointerLeave={() => !stroke.current && setPointer(null)}
              />
              {pointer && (
                <div
                  className="marlix-sf-brush"
                  style={{ width: brush, height: brush, left: pointer.x - brush / 2, top: pointer.y - brush / 2 }}
                />
              )}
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
