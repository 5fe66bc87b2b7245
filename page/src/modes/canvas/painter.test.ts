import { describe, expect, it } from 'vitest';
import { surfaceSize } from './image-size';
import { drawStrokes } from './MaskPainter';

describe('mask painter sizes', () => {
  it.each([
    [{ width: 4000, height: 3000 }, { width: 2048, height: 1536 }],
    [{ width: 3000, height: 4000 }, { width: 1536, height: 2048 }],
    [{ width: 800, height: 600 }, { width: 800, height: 600 }],
    [{ width: 4097, height: 10 }, { width: 2048, height: 5 }],
  ])('a %j image paints on a %j surface', (natural, surface) => {
    expect(surfaceSize(natural)).toEqual(surface);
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
