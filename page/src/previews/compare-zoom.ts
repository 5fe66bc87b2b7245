// The compare viewer's geometry: the fitted rectangle of the content in the well, and zoom and pan kept so that
// the image never leaves a gap inside the well once it is larger than it.
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.22;
export const FIT_SNAP = 1.01;

export interface Size {
  width: number;
  height: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface ZoomState {
  zoom: number;
  offset: Point;
}

export const FITTED: ZoomState = { zoom: 1, offset: { x: 0, y: 0 } };

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

export function fittedRect(well: Size, content: Size | null): Rect | null {
  if (well.width <= 0 || well.height <= 0) return null;
  const natural = content && content.width > 0 && content.height > 0 ? content : well;
  const f = Math.min(well.width / natural.width, well.height / natural.height);
  const width = Math.max(1, natural.width * f);
  const height = Math.max(1, natural.height * f);
  return { left: (well.width - width) / 2, top: (well.height - height) / 2, width, height };
}

export function displayedRect(fitted: Rect, state: ZoomState): Rect {
  return {
    left: fitted.left + state.offset.x,
    top: fitted.top + state.offset.y,
    width: fitted.width * state.zoom,
    height: fitted.height * state.zoom,
  };
}

function clampAxis(offset: number, corner: number, size: number, well: number): number {
  if (size <= well) return (well - size) / 2 - corner;
  // The image's edges stay outside the well: corner + offset <= 0 and corner + offset + size >= well.
  return clamp(offset, well - size - corner, -corner);
}

/** A zoom and offset as they may be shown: snapped to the fit near 1, clamped to 1..8 and to the well. */
export function applyZoom(state: ZoomState, fitted: Rect | null, well: Size): ZoomState {
  if (state.zoom <= FIT_SNAP || !fitted) return FITTED;
  const zoom = clamp(state.zoom, MIN_ZOOM, MAX_ZOOM);
  return {
    zoom,
    offset: {
      x: clampAxis(state.offset.x, fitted.left, fitted.width * zoom, well.width),
      y: clampAxis(state.offset.y, fitted.top, fitted.height * zoom, well.height),
    },
  };
}

/** Zooms by `factor` keeping the image point under `at` (well coordinates) where it is. */
export function zoomAbout(state: ZoomState, factor: number, at: Point, fitted: Rect | null, well: Size): ZoomState {
  if (!fitted) return state;
  const zoom = clamp(state.zoom * factor, MIN_ZOOM, MAX_ZOOM);
  if (Math.abs(zoom - state.zoom) < 0.001) return state;
  const shown = displayedRect(fitted, state);
  const px = clamp(at.x, shown.left, shown.left + shown.width);
  const py = clamp(at.y, shown.top, shown.top + shown.height);
  const offset = {
    x: px - fitted.left - ((px - shown.left) / state.zoom) * zoom,
    y: py - fitted.top - ((py - shown.top) / state.zoom) * zoom,
  };
  return applyZoom({ zoom, offset }, fitted, well);
}

/** One image pixel per screen pixel, centred; zoom 2 when the size is unknown. */
export function oneToOne(natural: Size | null, fitted: Rect | null, well: Size): ZoomState {
  if (!natural || !fitted || natural.width <= 0 || natural.height <= 0 || well.width <= 0 || well.height <= 0)
    return { zoom: 2, offset: { x: 0, y: 0 } };
  const r = Math.min(well.width / natural.width, well.height / natural.height);
  const zoom = clamp(1 / Math.max(r, 0.01), MIN_ZOOM, MAX_ZOOM);
  const width = fitted.width * zoom;
  const height = fitted.height * zoom;
  return applyZoom(
    { zoom, offset: { x: (well.width - width) / 2 - fitted.left, y: (well.height - height) / 2 - fitted.top } },
    fitted,
    well,
  );
}

export function splitFromPointer(pointerX: number, shown: Rect | null, wellWidth: number): number {
  const left = shown ? shown.left : 0;
  const width = shown ? shown.width : wellWidth;
  if (width <= 0) return 50;
  return clamp(((pointerX - left) / width) * 100, 0, 100);
}

/** The scale the image is shown at against its own pixels (1 is one image pixel to one screen pixel). */
export function shownScale(naturalWidth: number, shownWidth: number, zoom: number): number {
  return naturalWidth > 0 && shownWidth > 0 ? shownWidth / naturalWidth : zoom;
}
