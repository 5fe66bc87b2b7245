// The full-window painter of an inpaint node's mask: strokes over the main image on the shared painter's layer,
// which has the image's stored pixel grid (before any EXIF orientation: the grid the core checks a mask against),
// made into a PNG of that size, black where kept and transparent where painted.
import { useEffect, useState } from 'react';
import { errorText } from '../../ipc/transport';
import { cutOutMask, type Rgb } from '../shared/mask';
import { pixelsCanvas, useMaskLayer, useStoredGrid, type Grid } from '../shared/useMaskLayer';

const PAINT_RGB: Rgb = [0x53, 0x9a, 0xf8];

export interface MaskPainterProps {
  src: string;
  onApply: (file: File) => Promise<void>;
  onClose: () => void;
}

export function MaskPainter({ src, onApply, onClose }: MaskPainterProps) {
  const [brush, setBrush] = useState(28);
  const [decoded, setDecoded] = useState<Grid | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const grid = useStoredGrid(src, decoded);
  const [view, mask] = useMaskLayer({ grid, rgb: PAINT_RGB, brush, enabled: !!decoded && !saving, undoDepth: Infinity });
  const ready = !!decoded && mask.ready;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !saving) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [saving, onClose]);

  const apply = async () => {
    setSaving(true);
    setError('');
    try {
      const layer = mask.pixels();
      const out = layer && pixelsCanvas(cutOutMask(layer));
      if (!out) throw new Error('浏览器无法创建蒙版');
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
          disabled={!mask.canUndo || saving}
          onClick={mask.undo}
        >
          撤销
        </button>
        <button
          type="button"
          className="marlix-button"
          disabled={!mask.canRedo || saving}
          onClick={mask.redo}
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
            src={src}
            alt="待局部重绘的原图"
            className="marlix-mask-image"
            onLoad={(e) => setDecoded({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
            onError={() => setError('原图加载失败，请重新上传图片')}
          />
          <canvas
            ref={view}
            // No pixels of its own until the layer is made: the shown size is the sign that it is.
            width={1}
            height={1}
            className="marlix-mask-surface"
            aria-label="用画笔涂抹修改区域；也可关闭并上传现成蒙版"
            {...mask.handlers}
          />
        </div>
      </div>
      <div className="marlix-mask-note">蓝色笔触表示需要修改的区域；导出的 PNG 中这些区域为透明，其余区域保持不变。</div>
      {error && <div className="marlix-mask-error" role="alert">{error}</div>}
      <button
        type="button"
        className="marlix-button marlix-button-primary"
        disabled={!ready || !mask.steps || saving}
        onClick={() => void apply()}
      >
        {saving ? '正在保存蒙版…' : '使用蒙版'}
      </button>
    </div>
  );
}
