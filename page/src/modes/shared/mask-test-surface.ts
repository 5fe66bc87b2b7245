// A painter's layer as a plain array, for the tests of the painter's pixels and strokes.
import type { Surface } from './mask';

export type ArraySurface = Surface & {
  data: Uint8ClampedArray;
  paint(x: number, y: number): void;
  alpha(x: number, y: number): number;
};

export function arraySurface(width: number, height: number): ArraySurface {
  const data = new Uint8ClampedArray(width * height * 4);
  return {
    width,
    height,
    data,
    read(x, y, w, h) {
      const out = new Uint8ClampedArray(w * h * 4);
      for (let row = 0; row < h; row += 1) out.set(data.subarray(((y + row) * width + x) * 4, ((y + row) * width + x + w) * 4), row * w * 4);
      return { width: w, height: h, data: out };
    },
    write(p, x, y) {
      for (let row = 0; row < p.height; row += 1)
        data.set(p.data.subarray(row * p.width * 4, (row + 1) * p.width * 4), ((y + row) * width + x) * 4);
    },
    clear() {
      data.fill(0);
    },
    paint(x, y) {
      data.set([248, 113, 113, 140], (y * width + x) * 4);
    },
    alpha: (x, y) => data[(y * width + x) * 4 + 3],
  };
}
