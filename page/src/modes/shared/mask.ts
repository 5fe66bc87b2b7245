// The mask painter's pixels without the screen: undo and redo kept as the alpha of the tiles a step changed (a
// whole-layer copy per stroke would be 64 MiB at 4096 × 4096), the mask made from the layer, and the stored pixel size of an image
// file, which is the grid the core uploads whatever orientation the file asks a viewer to show it in.

export interface Pixels {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

/** Where the painting lives: a canvas in the painter, plain arrays in tests. */
export interface Surface {
  readonly width: number;
  readonly height: number;
  read(x: number, y: number, width: number, height: number): Pixels;
  write(pixels: Pixels, x: number, y: number): void;
  clear(): void;
}

export const TILE = 256;
export const UNDO_DEPTH = 30;

/** A painter paints in one colour, so a kept tile needs only its alpha to come back as it was. */
export type Rgb = readonly [number, number, number];

interface AlphaTile {
  width: number;
  height: number;
  alpha: Uint8Array;
}

type Tiles = Map<number, AlphaTile>;

function pack(p: Pixels): AlphaTile {
  const alpha = new Uint8Array(p.width * p.height);
  for (let i = 0; i < alpha.length; i += 1) alpha[i] = p.data[i * 4 + 3];
  return { width: p.width, height: p.height, alpha };
}

function unpack(t: AlphaTile, rgb: Rgb): Pixels {
  const data = new Uint8ClampedArray(t.alpha.length * 4);
  for (let i = 0; i < t.alpha.length; i += 1) {
    const a = t.alpha[i];
    if (!a) continue;
    data[i * 4] = rgb[0];
    data[i * 4 + 1] = rgb[1];
    data[i * 4 + 2] = rgb[2];
    data[i * 4 + 3] = a;
  }
  return { width: t.width, height: t.height, data };
}

export class TileHistory {
  private undoSteps: Tiles[] = [];
  private redoSteps: Tiles[] = [];
  private current: Tiles | null = null;
  /** Tiles ever painted since the layer was emptied: what "清除" has to keep for its undo. */
  private painted = new Set<number>();
  private readonly surface: Surface;
  private readonly rgb: Rgb;
  private readonly depth: number;

  constructor(surface: Surface, rgb: Rgb, depth = UNDO_DEPTH) {
    this.surface = surface;
    this.rgb = rgb;
    this.depth = depth;
  }

  get canUndo(): boolean {
    return this.undoSteps.length > 0;
  }

  get canRedo(): boolean {
    return this.redoSteps.length > 0;
  }

  /** Bytes the two stacks hold. */
  get bytes(): number {
    let n = 0;
    for (const step of [...this.undoSteps, ...this.redoSteps]) for (const t of step.values()) n += t.alpha.byteLength;
    return n;
  }

  /** A new step (a stroke, a clear): it can be undone, and whatever was undone before cannot be redone any more. */
  begin(): void {
    this.current = new Map();
    this.undoSteps.push(this.current);
    if (this.undoSteps.length > this.depth) this.undoSteps.shift();
    this.redoSteps = [];
  }

  end(): void {
    this.current = null;
  }

  /** Before pixels in the box change: keeps the tiles under it as they are now, once per step. */
  touch(left: number, top: number, right: number, bottom: number): void {
    const step = this.current;
    if (!step) return;
    const cols = Math.ceil(this.surface.width / TILE);
    const x0 = Math.max(0, Math.floor(left / TILE));
    const y0 = Math.max(0, Math.floor(top / TILE));
    const x1 = Math.min(cols - 1, Math.floor(right / TILE));
    const y1 = Math.min(Math.ceil(this.surface.height / TILE) - 1, Math.floor(bottom / TILE));
    for (let ty = y0; ty <= y1; ty += 1)
      for (let tx = x0; tx <= x1; tx += 1) {
        const index = ty * cols + tx;
        if (!step.has(index)) step.set(index, this.readTile(index));
        this.painted.add(index);
      }
  }

  clear(): void {
    this.begin();
    const step = this.current!;
    for (const index of this.painted) if (!step.has(index)) step.set(index, this.readTile(index));
    this.surface.clear();
    this.end();
  }

  undo(): boolean {
    return this.swap(this.undoSteps, this.redoSteps);
  }

  redo(): boolean {
    return this.swap(this.redoSteps, this.undoSteps);
  }

  /** A new image: the layer is empty and nothing can be undone. */
  reset(): void {
    this.undoSteps = [];
    this.redoSteps = [];
    this.current = null;
    this.painted.clear();
  }

  private swap(from: Tiles[], to: Tiles[]): boolean {
    this.current = null;
    const step = from.pop();
    if (!step) return false;
    const back: Tiles = new Map();
    for (const [index, tile] of step) {
      back.set(index, this.readTile(index));
      const [x, y] = this.origin(index);
      this.surface.write(unpack(tile, this.rgb), x, y);
      this.painted.add(index);
    }
    to.push(back);
    if (to.length > this.depth) to.shift();
    return true;
  }

  private origin(index: number): [number, number] {
    const cols = Math.ceil(this.surface.width / TILE);
    return [(index % cols) * TILE, Math.floor(index / cols) * TILE];
  }

  private readTile(index: number): AlphaTile {
    const [x, y] = this.origin(index);
    return pack(this.surface.read(x, y, Math.min(TILE, this.surface.width - x), Math.min(TILE, this.surface.height - y)));
  }
}

/**
 * The mask of a painted layer: opaque black where nothing was painted (kept), fully transparent where anything
 * was (repainted). Null for a layer without size or without a painted pixel.
 */
export function maskPixels(layer: Pixels): Pixels | null {
  const { width, height, data } = layer;
  if (!width || !height) return null;
  const out = new Uint8ClampedArray(width * height * 4);
  let painted = false;
  for (let i = 3; i < data.length; i += 4) {
    if (data[i] > 0) painted = true;
    else out[i] = 255;
  }
  return painted ? { width, height, data: out } : null;
}

/**
 * The mask of a painted layer as black with the painting cut out of it: opaque where nothing was painted, and
 * where anything was, as transparent as the paint is opaque (a stroke's smoothed edge stays partly opaque).
 */
export function cutOutMask(layer: Pixels): Pixels {
  const { width, height, data } = layer;
  const out = new Uint8ClampedArray(width * height * 4);
  for (let i = 3; i < data.length; i += 4) out[i] = 255 - data[i];
  return { width, height, data: out };
}

/** The mask as a PNG data URL, at the layer's own size. */
export function exportMask(layer: Pixels | null, encode: (mask: Pixels) => string): string | null {
  if (!layer) return null;
  const mask = maskPixels(layer);
  return mask ? encode(mask) : null;
}

/** The stored width and height of a PNG, JPEG or WebP file: its pixel grid before any orientation is applied. */
export function storedImageSize(bytes: Uint8Array): { width: number; height: number } | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = (i: number) => (i < bytes.length ? bytes[i] : -1);
  // PNG: the IHDR chunk follows the signature.
  if (bytes.length >= 24 && at(0) === 0x89 && at(1) === 0x50 && at(2) === 0x4e && at(3) === 0x47)
    return { width: view.getUint32(16), height: view.getUint32(20) };
  // JPEG: the first start-of-frame segment.
  if (at(0) === 0xff && at(1) === 0xd8) {
    let i = 2;
    while (i + 9 < bytes.length) {
      if (at(i) !== 0xff) return null;
      const marker = at(i + 1);
      if (marker === 0xff) {
        i += 1;
        continue;
      }
      const length = view.getUint16(i + 2);
      const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (isFrame) return { height: view.getUint16(i + 5), width: view.getUint16(i + 7) };
      i += 2 + length;
    }
    return null;
  }
  // WebP: lossy (VP8), lossless (VP8L) or extended (VP8X).
  if (bytes.length >= 30 && String.fromCharCode(...bytes.slice(8, 12)) === 'WEBP') {
    const kind = String.fromCharCode(...bytes.slice(12, 16));
    if (kind === 'VP8 ') return { width: view.getUint16(26, true) & 0x3fff, height: view.getUint16(28, true) & 0x3fff };
    if (kind === 'VP8L') {
      const b = view.getUint32(21, true);
      return { width: (b & 0x3fff) + 1, height: ((b >> 14) & 0x3fff) + 1 };
    }
    if (kind === 'VP8X') {
      const w = at(24) | (at(25) << 8) | (at(26) << 16);
      const h = at(27) | (at(28) << 8) | (at(29) << 16);
      return { width: w + 1, height: h + 1 };
    }
  }
  return null;
}
