// The full-window viewer: one image, or a base and a result one over the other with a split line, zoom about
// the pointer, panning, a one-to-one view and keyboard control. Each side is checked first (it may have moved),
// then shown viewer-sized while its original loads behind it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Maximize, Minus, Plus, RotateCcw, X } from 'lucide-react';
import {
  applyZoom,
  displayedRect,
  FITTED,
  fittedRect,
  oneToOne,
  splitFromPointer,
  zoomAbout,
  ZOOM_STEP,
  type Size,
  type ZoomState,
  shownScale,
} from '../../previews/compare-zoom';
import { MISSING_FILE_MARKER } from '../../previews/loader';
import {
  isPreviewSourceUsable,
  previewSourceText,
  usePreviewSource,
  useViewerImage,
  type PreviewRoleName,
  type PreviewSourceState,
  type ViewerState,
} from '../../previews/watchers';

export interface CompareImage {
  path: string | null | undefined;
  label: string;
  alt?: string;
  role?: PreviewRoleName;
  batchItemId?: string | null;
  allowManagedOriginalRepair?: boolean;
  refreshKey?: string | number | null;
}

export interface CompareViewerProps {
  title: string;
  subtitle?: string;
  baseImage?: CompareImage | null;
  resultImage: CompareImage;
  actions?: ReactNode;
  onClose: () => void;
}

function useSide(image: CompareImage | null | undefined, fallbackRole: PreviewRoleName) {
  const source = usePreviewSource(
    {
      role: image?.role ?? fallbackRole,
      path: image?.path ?? '',
      batchItemId: image?.batchItemId ?? null,
      allowManagedOriginalRepair: !!image?.allowManagedOriginalRepair,
      refreshKey: image?.refreshKey ?? null,
    },
    { active: !!image },
  );
  const usable = isPreviewSourceUsable(source);
  const viewer = useViewerImage(usable ? source?.path : '', {
    active: usable,
    refreshKey: image?.refreshKey ?? null,
    highResActive: true,
  });
  return { source, usable, viewer };
}

function naturalSize(viewer: ViewerState): Size | null {
  const width = viewer.originalWidth || viewer.width;
  const height = viewer.originalHeight || viewer.height;
  return width && height ? { width, height } : null;
}

function ended(side: { usable: boolean; viewer: ViewerState }) {
  return !side.usable || side.viewer.status === 'loaded' || side.viewer.status === 'error';
}

function failedSide(side: { usable: boolean; viewer: ViewerState; source: PreviewSourceState | null }) {
  return (side.source && side.source.status !== 'loading' && !side.usable) || side.viewer.status === 'error';
}

export function CompareViewer({ title, subtitle, baseImage, resultImage, actions, onClose }: CompareViewerProps) {
  const base = useSide(baseImage, 'reference');
  const result = useSide(resultImage, 'result');
  const hasBase = !!baseImage;
  const well = useRef<HTMLDivElement>(null);
  const [wellSize, setWellSize] = useState<Size>({ width: 0, height: 0 });
  const [asked, setView] = useState<ZoomState>(FITTED);
  const [split, setSplit] = useState(50);
  const [panning, setPanning] = useState(false);
  const [dragging, setDragging] = useState(false);
  const panStart = useRef<{ x: number; y: number; offset: { x: number; y: number } } | null>(null);

  useLayoutEffect(() => {
    const el = well.current;
    if (!el) return;
    const measure = () => setWellSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const resultSize = naturalSize(result.viewer);
  const baseSize = naturalSize(base.viewer);
  const natural: Size | null = resultSize ?? baseSize;
  const fitted = fittedRect(wellSize, natural);
  // Kept inside the bounds of the well and content as they are now, whenever either changes size.
  const view = applyZoom(asked, fitted, wellSize);
  const shown = fitted ? displayedRect(fitted, view) : null;
  const scale = shownScale(natural ? natural.width : 0, shown ? shown.width : 0, view.zoom);

  // A new pair starts fitted with the split in the middle.
  const [pair, setPair] = useState(`${baseImage?.path ?? ''}\0${resultImage.path ?? ''}`);
  const nextPair = `${baseImage?.path ?? ''}\0${resultImage.path ?? ''}`;
  if (pair !== nextPair) {
    setPair(nextPair);
    setView(FITTED);
    setSplit(50);
  }

  const centre = useCallback(() => ({ x: wellSize.width / 2, y: wellSize.height / 2 }), [wellSize]);
  const zoomBy = useCallback(
    (factor: number, at?: { x: number; y: number }) =>
      setView((current) => zoomAbout(current, factor, at ?? centre(), fitted, wellSize)),
    [centre, fitted, wellSize],
  );
  const fit = () => setView(FITTED);
  const actualSize = useCallback(
    () => setView(oneToOne(resultSize ?? naturalSize(result.viewer), fitted, wellSize)),
    [resultSize, result.viewer, fitted, wellSize],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const key = e.key;
      if (key === 'Escape') onClose();
      else if (key === '+' || key === '=') zoomBy(ZOOM_STEP);
      else if (key === '-') zoomBy(1 / ZOOM_STEP);
      else if (key === '0') setView(FITTED);
      else if (key === '1') actualSize();
      else if (hasBase && key === 'ArrowLeft') setSplit((s) => Math.max(0, s - 2));
      else if (hasBase && key === 'ArrowRight') setSplit((s) => Math.min(100, s + 2));
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, zoomBy, actualSize, hasBase]);

  // Wheel zoom needs a non-passive listener to keep the page from scrolling.
  useEffect(() => {
    const el = well.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const box = el.getBoundingClientRect();
      zoomBy(e.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, { x: e.clientX - box.left, y: e.clientY - box.top });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [zoomBy]);

  const comparing = hasBase && !!base.viewer.url && !!result.viewer.url;
  const single = result.viewer.url ? result : base.viewer.url ? base : null;
  const singleImage = single === result ? resultImage : baseImage;
  const loadingSource = base.source?.status === 'loading' || result.source?.status === 'loading';
  const definitelyFailed =
    !single &&
    !loadingSource &&
    (!hasBase || ended(base)) &&
    ended(result) &&
    (failedSide(result) || (hasBase && failedSide(base)));
  let failure =
    result.viewer.error ||
    base.viewer.error ||
    (result.source && !result.usable ? previewSourceText(result.source) : '') ||
    (hasBase && base.source && !base.usable ? previewSourceText(base.source) : '') ||
    '预览加载失败';
  if (failure.includes(MISSING_FILE_MARKER) || failure.includes('文件不存在')) failure = '本地图片文件不存在';

  const chips: string[] = [`${Math.round(scale * 100)}%`];
  if (base.viewer.highResStatus === 'loading' || result.viewer.highResStatus === 'loading') chips.push('正在加载原图');
  if (hasBase && resultSize && baseSize) {
    if (Math.abs(resultSize.width / resultSize.height - baseSize.width / baseSize.height) > 0.01) chips.push('尺寸比例不同');
  }
  if (!comparing && hasBase) {
    if (failedSide(base)) chips.push(previewSourceText(base.source));
    else if (failedSide(result)) chips.push(previewSourceText(result.source));
    else if (single) chips.push(singleImage?.label ?? '');
  }
  if (base.source?.status === 'moved') chips.push(previewSourceText(base.source));

  const rectStyle = shown
    ? { left: shown.left, top: shown.top, width: shown.width, height: shown.height }
    : { left: 0, top: 0, width: '100%', height: '100%' };
  const lineX = shown ? shown.left + (split / 100) * shown.width : (split / 100) * wellSize.width;

  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || view.zoom <= 1.01) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    panStart.current = { x: e.clientX, y: e.clientY, offset: view.offset };
    setPanning(true);
  };
  const onPointerMove = (e: React.PointerEvent<HTMLDivElement>) => {
    if (dragging && hasBase) {
      const box = well.current!.getBoundingClientRect();
      setSplit(splitFromPointer(e.clientX - box.left, shown, wellSize.width));
      return;
    }
    const start = panStart.current;
    if (!start) return;
    const offset = { x: start.offset.x + e.clientX - start.x, y: start.offset.y + e.clientY - start.y };
    setView((current) => applyZoom({ zoom: current.zoom, offset }, fitted, wellSize));
  };
  const endPointer = () => {
    panStart.current = null;
    setPanning(false);
    setDragging(false);
  };

  return (
    <div
      className="marlix-viewer-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={title}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="marlix-viewer">
        <div className="marlix-viewer-header">
          <div className="marlix-viewer-titles">
            <div className="marlix-viewer-title">{title}</div>
            {subtitle && <div className="marlix-viewer-subtitle">{subtitle}</div>}
          </div>
          <div className="marlix-viewer-actions">
            {actions}
            <div className="marlix-viewer-tools">
              <button type="button" className="marlix-icon-button" title="缩小" aria-label="缩小" onClick={() => zoomBy(1 / ZOOM_STEP)}>
                <Minus size={16} />
              </button>
              <button type="button" className="marlix-icon-button" title="放大" aria-label="放大" onClick={() => zoomBy(ZOOM_STEP)}>
                <Plus size={16} />
              </button>
              <button type="button" className="marlix-icon-button" title="适应窗口" aria-label="适应窗口" onClick={fit}>
                <Maximize size={16} />
              </button>
              <button type="button" className="marlix-button marlix-button-small" title="100%" onClick={actualSize}>
                100
              </button>
              <button
                type="button"
                className="marlix-icon-button"
                title="重置分割线"
                aria-label="重置分割线"
                disabled={!hasBase}
                onClick={() => setSplit(50)}
              >
                <RotateCcw size={16} />
              </button>
              <button type="button" className="marlix-icon-button" title="关闭" aria-label="关闭预览" onClick={onClose}>
                <X size={16} />
              </button>
            </div>
          </div>
        </div>
        <div
          ref={well}
          className="marlix-viewer-well"
          data-testid="viewer-well"
          style={{ cursor: panning ? 'grabbing' : view.zoom > 1.01 ? 'grab' : 'default', touchAction: 'none' }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={endPointer}
          onPointerCancel={endPointer}
          onLostPointerCapture={endPointer}
        >
          {comparing ? (
            <>
              <img className="marlix-viewer-image" style={rectStyle} src={base.viewer.url} alt={baseImage?.alt ?? baseImage?.label} draggable={false} />
              <img
                className="marlix-viewer-image"
                style={{ ...rectStyle, clipPath: `inset(0 0 0 ${split}%)` }}
                src={result.viewer.url}
                alt={resultImage.alt ?? resultImage.label}
                draggable={false}
              />
              <span className="marlix-viewer-label marlix-viewer-label-left">{baseImage?.label}</span>
              <span className="marlix-viewer-label marlix-viewer-label-right">{resultImage.label}</span>
              <div
                className={`marlix-viewer-split${dragging ? ' marlix-is-dragging' : ''}`}
                data-testid="viewer-split"
                style={{ left: lineX - 18, top: shown?.top ?? 0, height: shown?.height ?? '100%' }}
                onPointerDown={(e) => {
                  e.stopPropagation();
                  well.current?.setPointerCapture(e.pointerId);
                  setDragging(true);
                }}
              >
                <div className="marlix-viewer-split-line" />
                <div className="marlix-viewer-split-knob">↔</div>
              </div>
            </>
          ) : single ? (
            <img
              className="marlix-viewer-image"
              style={rectStyle}
              src={single.viewer.url}
              alt={singleImage?.alt ?? singleImage?.label}
              draggable={false}
            />
          ) : (
            <div className="marlix-viewer-empty">{definitelyFailed ? failure : '正在加载高清预览...'}</div>
          )}
          <div className="marlix-viewer-chips">
            {chips.map((chip, i) => (
              <span key={i} className="marlix-chip" data-testid="viewer-chip">
                {chip}
              </span>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
