import { describe, expect, it } from 'vitest';
import { applyZoom, fittedRect, oneToOne, zoomAbout, FITTED } from './compare-zoom';
import { createPreviewLoader } from './loader';
import { STALE_MARKER } from './load-queue';

function loader() {
  const calls: string[] = [];
  const pending: Array<() => void> = [];
  const l = createPreviewLoader({
    thumbnail: (path) => {
      calls.push(path);
      return new Promise((resolve) => pending.push(() => resolve(`/thumbs${path}`)));
    },
    viewerImage: () => Promise.reject(new Error('no')),
    dataUrl: () => Promise.resolve('data:image/png;base64,AA'),
    assetUrl: (p) => `asset:${p}`,
    verify: () => Promise.resolve(),
    log: () => undefined,
  });
  return { l, calls, pending };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('preview loader', () => {
  it('shares one load per key, runs two at a time and drops unwanted work at its turn', async () => {
    const { l, calls, pending } = loader();
    const a1 = l.loadThumbnailUrl('/a.jpg');
    const a2 = l.loadThumbnailUrl('/a.jpg');
    const b = l.loadThumbnailUrl('/b.jpg');
    let wanted = true;
    const c = l.loadThumbnailUrl('/c.jpg', '', {}, () => wanted);
    await tick();
    expect(calls).toEqual(['/a.jpg', '/b.jpg']);
    wanted = false;
    pending[0]();
    expect(await a1).toBe('asset:/thumbs/a.jpg');
    expect(await a2).toBe('asset:/thumbs/a.jpg');
    await expect(c).rejects.toThrow(STALE_MARKER);
    pending[1]();
    await b;
    // Cached: no second call.
    expect(await l.loadThumbnailUrl('/a.jpg')).toBe('asset:/thumbs/a.jpg');
    expect(calls).toEqual(['/a.jpg', '/b.jpg']);
  });

  it('invalidation bumps the generation and misses the cache; direct sources pass untouched', async () => {
    const { l, calls, pending } = loader();
    const first = l.loadThumbnailUrl('/a.jpg');
    await tick();
    pending[0]();
    await first;
    l.invalidatePreviewPath('/a.jpg');
    const again = l.loadThumbnailUrl('/a.jpg', null, { refreshKey: 7 });
    await tick();
    pending[1]();
    expect(await again).toBe('asset:/thumbs/a.jpg?v=1&r=7');
    expect(calls).toHaveLength(2);
    expect(await l.loadThumbnailUrl('https://x.example/a.png')).toBe('https://x.example/a.png');
  });

  it('the viewer falls back to the original file', async () => {
    const { l } = loader();
    expect(await l.loadViewerImage('/a.jpg')).toMatchObject({ url: 'asset:/a.jpg', isOriginal: true, quality: 'original' });
  });
});

describe('compare zoom', () => {
  const well = { width: 1000, height: 500 };
  const fitted = fittedRect(well, { width: 1000, height: 1000 })!;

  it('fits and centres; snaps to the fit at or below 1.01', () => {
    expect(fitted).toEqual({ left: 250, top: 0, width: 500, height: 500 });
    expect(applyZoom({ zoom: 1.005, offset: { x: 40, y: 40 } }, fitted, well)).toEqual(FITTED);
  });

  it('keeps the point under the pointer while zooming and never leaves a gap', () => {
    const z = zoomAbout(FITTED, 2, { x: 250, y: 0 }, fitted, well);
    expect(z.zoom).toBe(2);
    // Horizontally the 1000 px wide image fits exactly: centred. Vertically the top edge stays.
    expect(z.offset.x).toBe(-250);
    expect(Math.abs(z.offset.y)).toBe(0);
  });

  it('one to one on an image smaller than the well is zoom 1', () => {
    expect(oneToOne({ width: 200, height: 100 }, fittedRect(well, { width: 200, height: 100 }), well).zoom).toBe(1);
  });
});
