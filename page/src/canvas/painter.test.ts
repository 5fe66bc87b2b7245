import { describe, expect, it } from 'vitest';
import { jpegStoredSize, surfaceSize } from './image-size';
import { drawStrokes } from './MaskPainter';

// A JPEG head: SOI, an APP1 segment (where EXIF lives), then a baseline frame header of 4000 × 3000.
function jpegHead(width: number, height: number): Uint8Array {
  const app1 = [0xff, 0xe1, 0x00, 0x08, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00];
  const sof = [0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 0x03];
  return new Uint8Array([0xff, 0xd8, ...app1, ...sof, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
}

describe('mask painter sizes', () => {
  it.each([
    [{ width: 4000, height: 3000 }, { width: 2048, height: 1536 }],
    [{ width: 3000, height: 4000 }, { width: 1536, height: 2048 }],
    [{ width: 800, height: 600 }, { width: 800, height: 600 }],
    [{ width: 4097, height: 10 }, { width: 2048, height: 5 }],
  ])('a %j image paints on a %j surface', (natural, surface) => {
    expect(surfaceSize(natural)).toEqual(surface);
  });

  it('reads the stored grid of a JPEG, whatever its EXIF orientation says', () => {
    expect(jpegStoredSize(jpegHead(4000, 3000))).toEqual({ width: 4000, height: 3000 });
    expect(jpegStoredSize(new Uint8Array([0x89, 0x50, 0x4e, 0x47]))).toBeNull();
    expect(jpegStoredSize(jpegHead(4000, 3000).slice(0, 16))).toBeNull();
  });

  it('draws a single click as a filled dot of the brush width and a drag as a line', () => {
    const calls: string[] = [];
    const ctx = new Proxy(
      {},
      {
        get: (_t, name) => (...args: unknown[]) => calls.push(`${String(name)}(${args.join(',')})`),
        set: (_t, name, value) => (calls.push(`${String(name)}=${value}`), true),
      },
    ) as unknown as CanvasRenderingContext2D;
    drawStrokes(ctx, [{ points: [{ x: 10, y: 20 }], width: 28 }, { points: [{ x: 0, y: 0 }, { x: 5, y: 5 }], width: 8 }], 100, 100);
    expect(calls).toContain(`arc(10,20,14,0,${Math.PI * 2})`);
    expect(calls).toContain('fill()');
    expect(calls).toContain('lineWidth=8');
    expect(calls).toContain('lineTo(5,5)');
    expect(calls).toContain('strokeStyle=#539af8');
  });
});
