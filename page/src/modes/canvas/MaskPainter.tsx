// The full-window painter of an inpaint node's mask: vector strokes over the main image on a surface of at most
// 2048 px, made into a PNG of the image's stored pixel size, black where kept and transparent where painted.
import { useCallback, useEffect, useRef, useState, type PointerEvent } from 'react';
// The stored pixel grid (before any EXIF orientation) is what the core checks a mask against; the single-frame
// painter reads it the same way.
import { errorText } from '../../ipc/transport';
import { storedImageSize } from '../shared/mask';
import { surfaceSize } from './image-size';

export interface Stroke {
  points: { x: number; y: number }[];
  width: number;
}

export interface MaskPainterProps {
  src: string;
  onApply: (file: File) => Promise<void>;
  onClose: () => void;
}

export function drawStrokes(ctx: CanvasRenderingContext2D, strokes: readonly Stroke[], width: number, height: number) {
  ctx.clearRect(0, 0, width, height);
  ctx.strokeStyle = '#539af8';
  ctx.fillStyle = '#539af8';
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const s of strokes) {
    if (s.points.length === 1) {
      ctx.beginPath();
      ctx.arc(s.points[0].x, s.points[0].y, s.width / 2, 0, Math.PI * 2);
      ctx.fill();
      continue;
    }
    ctx.lineWidth = s.width;
    ctx.beginPath();
    s.points.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
    ctx.stroke();
  }
}

async function storedSize(src: string, img: HTMLImageElement): Promise<{ width: number; height: number }> {
  try {
    const reply = await fetch(src);
    const stored = storedImageSize(new Uint8Array(await reply.arrayBuffer()));
    if (stored) return stored;
  } catch {
    // Not readable as bytes here: the element's own size stands.
  }
  return { width: img.naturalWidth || 1, height: img.naturalHeight || 1 };
}

export function MaskPainter({ src, onApply, onClose }: MaskPainterProps) {
  const [strokes, setStrokes] = useState<Stroke[]>([]);
  const [undone, setUndone] = useState<Stroke[]>([]);
  const [brush, setBrush] = useState(28);
  const [ready, setReady] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [natural, setNatural] = useState({ width: 1, height: 1 });
  const surface = useRef<HTMLCanvasElement>(null);
  const image = useRef<HTMLImageElement>(null);
  const open = useRef<Stroke | null>(null);
  const size = surfaceSize(natural);

  const redraw = useCallback(
    (extra?: Stroke | null) => {
      const canvas = surface.current;
      const ctx = canvas?.getContext('2d');
      if (!canvas || !ctx) return;
      drawStrokes(ctx, extra ? [...strokes, extra] : strokes, canvas.width, canvas.height);
    },
    [strokes],
  );

  useEffect(() => redraw(), [redraw, size.width, size.height]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !saving) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [saving, onClose]);

  const toSurface = (e: PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    return {
      x: ((e.clientX - box.left) * size.width) / (box.width || 1),
      y: ((e.clientY - box.top) * size.height) / (box.height || 1),
    };
  };

  const down = (e: PointerEvent<HTMLCanvasElement>) => {
    if (!ready || saving) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const box = e.currentTarget.getBoundingClientRect();
    open.current = { points: [toSurface(e)], width: (brush * size.width) / (box.width || 1) };
    redraw(open.current);
  };
  const move = (e: PointerEvent<HTMLCanvasElement>) => {
    if (!open.current) return;
    open.current.points.push(toSurface(e));
    redraw(open.current);
  };
  const up = () => {
    const done = open.current;
    if (!done) return;
    open.current = null;
    setStrokes((s) => [...s, done]);
    setUndone([]);
  };

  const apply = async () => {
    setSaving(true);
    setError('');
    try {
      const out = document.createElement('canvas');
      out.width = natural.width;
      out.height = natural.height;
      const ctx = out.getContext('2d');
      if (!ctx) throw new Error('浏览器无法创建蒙版');
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, out.width, out.height);
      ctx.globalCompositeOperation = 'destination-out';
      if (surface.current) ctx.drawImage(surface.current, 0, 0, out.width, out.height);
      const blob = await new Promise<Blob | null>((r) => out.toBlob(r, 'image/png'));
      if (!blob) throw new Error('导出蒙版失败');
      await onApply(new File([blob], 'marlix-mask.png', { type: 'image/png' }));
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="marlix-mask-overlay" role="dialog" aria-modal="true" aria-label="绘制局部重绘蒙版">
      <div className="marlix-mask-bar">
        <div className="marlix-mask-title">涂出要修改的区域</div>
        <label className="marlix-mask-brush">
          画笔
          <input
            type="range"
            min={4}
            max={100}
            value={brush}
            aria-label="画笔大小"
            onChange={(e) => setBrush(Number(e.target.value))}
          />
        </label>
        <button
          type="button"
          className="marlix-button"
          disabled={!strokes.length || saving}
          onClick={() => {
            setUndone((u) => [...u, strokes[strokes.length - 1]]);
            setStrokes((s) => s.slice(0, -1));
          }}
        >
          撤销
        </button>
        <button
          type="button"
          className="marlix-button"
          disabled={!undone.length || saving}
          onClick={() => {
            setStrokes((s) => [...s, undone[undone.length - 1]]);
            setUndone((u) => u.slice(0, -1));
          }}
        >
          重做
        </button>
        <button type="button" className="marlix-button" disabled={saving} onClick={onClose}>
          关闭
        </button>
      </div>
      <div className="marlix-mask-stage">
        <div className="marlix-mask-frame">
          <img
            ref={image}
            src={src}
            alt="待局部重绘的原图"
            className="marlix-mask-image"
            onLoad={(e) => {
              const img = e.currentTarget;
              void storedSize(src, img).then((s) => {
                setNatural(s);
                setReady(true);
              });
            }}
            onError={() => setError('原图加载失败，请重新上传图片')}
          />
          <canvas
            ref={surface}
            width={size.width}
            height={size.height}
            className="marlix-mask-surface"
            aria-label="用画笔涂抹修改区域；也可关闭并上传现成蒙版"
            onPointerDown={down}
            onPointerMove={move}
            onPointerUp={up}
            onPointerCancel={up}
          />
        </div>
      </div>
      <div className="marlix-mask-note">蓝色笔触表示需要修改的区域；导出的 PNG 中这些区域为透明，其余区域保持不变。</div>
      {error && <div className="marlix-mask-error" role="alert">{error}</div>}
      <button
        type="button"
        className="marlix-button marlix-button-primary"
        disabled={!ready || !strokes.length || saving}
        onClick={() => void apply()}
      >
        {saving ? '正在保存蒙版…' : '使用蒙版'}
      </button>
    </div>
  );
}
