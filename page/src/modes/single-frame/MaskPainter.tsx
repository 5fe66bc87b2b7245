// The single-frame mask painter: the main image at its stored pixel grid (the one the core uploads, so a JPEG's
// orientation tag does not turn it here), strokes with undo and redo, and the save of the mask through the core.
// The layer and its strokes are the shared painter's (`useMaskLayer`); this dialog adds the brush outline, the
// keys and the save.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { errorText } from '../../ipc';
import { watchThumbnail, type ThumbnailState } from '../../previews/watchers';
import { saveMask } from './actions';
import { useSingleFrame } from './context';
import { exportMask, type Pixels, type Rgb } from '../shared/mask';
import { pixelsCanvas, useMaskLayer, useStoredGrid, type Grid } from '../shared/useMaskLayer';

const BRUSH_MIN = 12;
const BRUSH_MAX = 120;
// Opaque on the layer, which is shown at 0.55: overlapping segments of a stroke do not darken where they meet.
const PAINT_RGB: Rgb = [248, 113, 113];

/** Kept while the page lives, like the user's last choice. */
let lastBrush = 42;

function encodePng(mask: Pixels): string {
  const canvas = pixelsCanvas(mask);
  if (!canvas) throw new Error('无法生成蒙版图片');
  return canvas.toDataURL('image/png');
}

export function MaskPainter({ taskId }: { taskId: string }) {
  const { state, store, actions } = useSingleFrame();
  const task = state.tasks.find((t) => t.id === taskId) ?? null;
  const path = task?.sourceImagePath ?? '';
  const [image, setImage] = useState<ThumbnailState>({ url: '', status: 'idle', error: '' });
  const [natural, setNatural] = useState<Grid | null>(null);
  const [brush, setBrush] = useState(lastBrush);
  const [brushShown, setBrushShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const cursor = useRef<HTMLDivElement>(null);
  const brushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The header's grid; only when the file cannot be read again, the size the view decoded.
  const grid = useStoredGrid(image.status === 'loaded' ? image.url : '', natural);
  const [view, mask] = useMaskLayer({ grid, rgb: PAINT_RGB, brush });
  const { undo, redo, reset } = mask;

  const close = useCallback(() => {
    reset();
    store.dispatch({ type: 'painter', taskId: null });
  }, [reset, store]);

  useEffect(() => watchThumbnail(path, { full: true, active: !!path }, setImage), [path]);

  useEffect(() => {
    if (image.status === 'error') store.dispatch({ type: 'status', text: `主编辑图加载失败：${image.error || '无法读取图片'}` });
  }, [image, store]);

  useEffect(
    () => () => {
      if (brushTimer.current) clearTimeout(brushTimer.current);
    },
    [],
  );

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

  // The brush outline follows the pointer without a render of the painter.
  const track = (e: ReactPointerEvent) => {
    const el = view.current;
    const outline = cursor.current;
    if (!el || !outline) return;
    const box = el.getBoundingClientRect();
    outline.style.display = 'block';
    outline.style.transform = `translate(${e.clientX - box.left - brush / 2}px, ${e.clientY - box.top - brush / 2}px)`;
  };

  const save = async () => {
    let url: string | null;
    try {
      url = exportMask(mask.pixels(), encodePng);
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
            <button type="button" className="marlix-button" title="撤回" disabled={!mask.canUndo} onClick={undo}>
              撤回
            </button>
            <button type="button" className="marlix-button" title="重做" disabled={!mask.canRedo} onClick={redo}>
              重做
            </button>
            <button
              type="button"
              className="marlix-button"
              disabled={!mask.ready}
              onClick={mask.clear}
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
                data-grid={mask.ready && grid ? `${grid.width}x${grid.height}` : undefined}
                data-undo-bytes={mask.bytes}
                {...mask.handlers}
                onPointerDown={(e) => {
                  track(e);
                  mask.handlers.onPointerDown(e);
                }}
                onPointerMove={(e) => {
                  track(e);
                  mask.handlers.onPointerMove(e);
                }}
                onPointerLeave={() => {
                  if (!mask.painting() && cursor.current) cursor.current.style.display = 'none';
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
