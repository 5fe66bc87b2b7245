// The painter's pixels: the mask at the layer's size in two values only (or cut out of black for the canvas), undo
// and redo over 30 steps kept as changed tiles, and the stored grid of image files whatever their orientation says.
import { describe, expect, it } from 'vitest';
import { cutOutMask, exportMask, maskPixels, storedImageSize, TileHistory, TILE, type Pixels } from './mask';
import { arraySurface } from './mask-test-surface';

const RED = [248, 113, 113] as const;

/** One stroke as the painter makes it: a step, the tiles under the point kept, the pixel painted. */
function stroke(history: TileHistory, surface: ReturnType<typeof arraySurface>, x: number, y: number) {
  history.begin();
  history.touch(x, y, x, y);
  surface.paint(x, y);
  history.end();
}

const paintedCount = (s: { data: Uint8ClampedArray }) => s.data.filter((_, i) => i % 4 === 3 && s.data[i] > 0).length;

describe('exportMask', () => {
  it('makes painted pixels transparent and the rest opaque black, at the layer size', () => {
    const layer: Pixels = { width: 3, height: 2, data: new Uint8ClampedArray(24) };
    layer.data.set([248, 113, 113, 1], 4 * 4);
    const mask = maskPixels(layer)!;
    expect([mask.width, mask.height]).toEqual([3, 2]);
    const pixels = Array.from({ length: 6 }, (_, i) => Array.from(mask.data.slice(i * 4, i * 4 + 4)));
    expect(pixels).toEqual([[0, 0, 0, 255], [0, 0, 0, 255], [0, 0, 0, 255], [0, 0, 0, 255], [0, 0, 0, 0], [0, 0, 0, 255]]);
  });

  it('cuts the paint out of black as far as it is opaque, for the canvas', () => {
    const layer: Pixels = { width: 3, height: 1, data: new Uint8ClampedArray([0, 0, 0, 0, 83, 154, 248, 140, 83, 154, 248, 255]) };
    expect(Array.from(cutOutMask(layer).data)).toEqual([0, 0, 0, 255, 0, 0, 0, 115, 0, 0, 0, 0]);
  });

  it.each([
    ['no size', { width: 0, height: 0, data: new Uint8ClampedArray(0) }],
    ['nothing painted', { width: 2, height: 2, data: new Uint8ClampedArray(16) }],
    ['no layer', null],
  ])('gives nothing for %s', (_, layer) => {
    expect(exportMask(layer, () => 'data:image/png;base64,x')).toBeNull();
  });
});

describe('undo and redo', () => {
  it('keeps 30 strokes, a new stroke empties redo, and "清除" is undone like a stroke', () => {
    const surface = arraySurface(40, 40);
    const history = new TileHistory(surface, RED);
    for (let i = 0; i < 31; i += 1) stroke(history, surface, i, i);
    let undone = 0;
    while (history.undo()) undone += 1;
    expect(undone).toBe(30);
    expect(paintedCount(surface)).toBe(1);
    expect(history.redo()).toBe(true);
    stroke(history, surface, 39, 0);
    expect(history.canRedo).toBe(false);
    history.clear();
    expect(paintedCount(surface)).toBe(0);
    history.undo();
    expect(paintedCount(surface)).toBe(3);
    history.redo();
    expect(paintedCount(surface)).toBe(0);
  });

  it('takes back every stroke without a depth, as the canvas keeps them', () => {
    const surface = arraySurface(40, 40);
    const history = new TileHistory(surface, RED, Infinity);
    for (let i = 0; i < 40; i += 1) stroke(history, surface, i, i);
    let undone = 0;
    while (history.undo()) undone += 1;
    expect(undone).toBe(40);
    expect(paintedCount(surface)).toBe(0);
  });

  it('a small stroke on a 4096 × 4096 layer keeps one tile, not the layer', () => {
    const surface = arraySurface(4096, 4096);
    const history = new TileHistory(surface, RED);
    for (let i = 0; i < 30; i += 1) stroke(history, surface, 100 + i, 100);
    expect(history.bytes).toBe(30 * TILE * TILE);
    expect(history.bytes).toBeLessThan(4096 * 4096 * 4);
  });

  it('restores the edge tiles of a layer that is no multiple of the tile size', () => {
    const surface = arraySurface(TILE + 3, TILE + 1);
    const history = new TileHistory(surface, RED);
    stroke(history, surface, TILE + 2, TILE);
    history.undo();
    expect(paintedCount(surface)).toBe(0);
    history.redo();
    const at = (TILE * (TILE + 3) + TILE + 2) * 4;
    expect(Array.from(surface.data.slice(at, at + 4))).toEqual([248, 113, 113, 140]);
  });
});

describe('storedImageSize', () => {
  const png = (w: number, h: number) => {
    const b = new Uint8Array(33);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
    new DataView(b.buffer).setUint32(16, w);
    new DataView(b.buffer).setUint32(20, h);
    return b;
  };
  // An orientation-6 JPEG: an APP1 segment before the frame; the frame holds the stored 300 × 200 grid.
  const jpeg = new Uint8Array([
    0xff, 0xd8, 0xff, 0xe1, 0x00, 0x08, 0x45, 0x78, 0x69, 0x66, 0x00, 0x06, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0xc8,
    0x01, 0x2c, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  ]);
  it.each([
    ['png', png(4096, 2048), { width: 4096, height: 2048 }],
    ['jpeg with orientation', jpeg, { width: 300, height: 200 }],
    ['unknown', new Uint8Array([1, 2, 3]), null],
  ])('%s', (_, bytes, size) => expect(storedImageSize(bytes)).toEqual(size));
});
