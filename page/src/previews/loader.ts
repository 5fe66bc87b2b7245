// The page's one way from a local image path to an address the view can draw: the core's thumbnail, its
// viewer-sized image, the file itself or a data URL, in that order of preference. One load is shared by every
// caller of the same image; results live in bounded caches; the core's image work runs in two small queues so
// that a grid of hundreds of cards keeps it busy with two thumbnails at a time; work that nobody wants any more
// by its turn is dropped.
import { assetUrl, errorText, invoke } from '../ipc';
import type { ViewerImage } from '../ipc';
import { BoundedCache, JobQueue, pathOfKey } from './load-queue';
import { registerPreviewCache } from './preview-cache';

export const MISSING_FILE_MARKER = '图片文件不存在';

export const CACHE_SIZES = { thumbnail: 900, original: 24, dataUrl: 6, viewer: 16 } as const;
export const QUEUE_LIMITS = { thumbnail: 2, viewer: 1 } as const;

export interface ViewerPreview {
  url: string;
  previewUrl: string;
  width?: number;
  height?: number;
  originalWidth?: number;
  originalHeight?: number;
  isOriginal: boolean;
  quality: 'original' | 'preview';
}

export interface LoadOptions {
  refreshKey?: string | number | null;
}

/** Whether the caller still wants the result; asked when a queued load's turn comes. */
export type WantedTest = () => boolean;

export interface PreviewLoaderDeps {
  thumbnail: (path: string) => Promise<string>;
  viewerImage: (path: string) => Promise<ViewerImage>;
  dataUrl: (path: string) => Promise<string>;
  assetUrl: (path: string) => string;
  /** Resolves once the address decodes to an image with a size; rejects otherwise. */
  verify: (url: string) => Promise<void>;
  log?: (message: string, source: string, error: unknown) => void;
}

// Web, data and blob addresses and the window's page and asset schemes (the browser host's asset addresses are
// plain http ones).
const DIRECT = /^(https?:\/\/|data:image\/|blob:|marlix-asset:|marlix:)/i;

/** A source used as it is: an address rather than a local path. */
export function isDirectImageSource(source: string | null | undefined): boolean {
  return !!source && DIRECT.test(source.trim());
}

export function previewErrorText(error: unknown): string {
  let text: string;
  if (typeof error === 'string') text = error;
  else if (error instanceof Error) text = error.message;
  else if (error === null || error === undefined) text = '';
  else text = errorText(error);
  return text || '预览加载失败';
}

function decorate(url: string, generation: number, refreshKey: string): string {
  const params: string[] = [];
  if (generation > 0) params.push(`v=${generation}`);
  if (refreshKey) params.push(`r=${encodeURIComponent(refreshKey)}`);
  if (params.length === 0) return url;
  return `${url}${url.includes('?') ? '&' : '?'}${params.join('&')}`;
}

export type PreviewLoader = ReturnType<typeof createPreviewLoader>;

export function createPreviewLoader(deps: PreviewLoaderDeps) {
  const generations = new Map<string, number>();
  const thumbnails = new BoundedCache<string>(CACHE_SIZES.thumbnail);
  const originals = new BoundedCache<string>(CACHE_SIZES.original);
  const dataUrls = new BoundedCache<string>(CACHE_SIZES.dataUrl);
  const viewers = new BoundedCache<ViewerPreview>(CACHE_SIZES.viewer);
  const inFlight = {
    thumbnail: new Map<string, Promise<string>>(),
    original: new Map<string, Promise<string>>(),
    dataUrl: new Map<string, Promise<string>>(),
    viewer: new Map<string, Promise<ViewerPreview>>(),
  };
  const tests = new Map<string, Set<WantedTest>>();
  const thumbnailQueue = new JobQueue(QUEUE_LIMITS.thumbnail);
  const viewerQueue = new JobQueue(QUEUE_LIMITS.viewer);
  const log = deps.log ?? ((message, source, error) => console.warn(message, source, error));

  const toAsset = (path: string) => {
    try {
      return deps.assetUrl(path);
    } catch {
      return path;
    }
  };

  const keyOf = (path: string, options?: LoadOptions) =>
    `${path}\0${generations.get(path) ?? 0}\0${options?.refreshKey ?? ''}`;

  const decoratedAsset = (file: string, path: string, options?: LoadOptions) =>
    decorate(toAsset(file), generations.get(path) ?? 0, String(options?.refreshKey ?? ''));

  function shared<V>(table: Map<string, Promise<V>>, key: string, start: () => Promise<V>): Promise<V> {
    const pending = table.get(key);
    if (pending) return pending;
    const load = start().finally(() => {
      if (table.get(key) === load) table.delete(key);
    });
    table.set(key, load);
    return load;
  }

  function loadDataUrl(path: string, fallbackUrl?: string | null, options?: LoadOptions): Promise<string> {
    const file = path?.trim() ?? '';
    const fallback = fallbackUrl?.trim() ?? '';
    if (!file) return Promise.resolve(fallback);
    if (isDirectImageSource(file)) return Promise.resolve(file);
    const key = keyOf(file, options);
    const cached = dataUrls.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    return shared(inFlight.dataUrl, key, async () => {
      try {
        const url = await deps.dataUrl(file);
        dataUrls.set(key, url);
        return url;
      } catch (error) {
        if (isDirectImageSource(fallback)) {
          dataUrls.set(key, fallback);
          return fallback;
        }
        const text = typeof error === 'string' ? error : error instanceof Error ? error.message : errorText(error);
        throw new Error(text || 'image_data_url_failed', { cause: error });
      }
    });
  }

  function loadOriginalUrl(path: string, fallbackUrl?: string | null, options?: LoadOptions): Promise<string> {
    const file = path?.trim() ?? '';
    const fallback = fallbackUrl?.trim() ?? '';
    if (!file) return Promise.resolve(fallback);
    if (isDirectImageSource(file)) return Promise.resolve(file);
    const key = keyOf(file, options);
    const cached = originals.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    return shared(inFlight.original, key, async () => {
      const url = decoratedAsset(file, file, options);
      try {
        await deps.verify(url);
        originals.set(key, url);
        return url;
      } catch {
        const data = await loadDataUrl(file, fallback, options);
        originals.set(key, data);
        return data;
      }
    });
  }

  function loadThumbnailUrl(
    path: string,
    fallbackUrl?: string | null,
    options?: LoadOptions,
    wanted?: WantedTest,
  ): Promise<string> {
    const file = path?.trim() ?? '';
    const fallback = fallbackUrl?.trim() ?? '';
    if (!file) return Promise.resolve(fallback);
    if (isDirectImageSource(file)) return Promise.resolve(file);
    const key = keyOf(file, options);
    const cached = thumbnails.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    let set = tests.get(key);
    if (!set) {
      set = new Set();
      tests.set(key, set);
    }
    set.add(wanted ?? (() => true));
    return shared(
      inFlight.thumbnail,
      key,
      () =>
        new Promise<string>((resolve, reject) => {
          const finish = () => tests.delete(key);
          thumbnailQueue.push({
            wanted: () => {
              const callers = tests.get(key);
              return !callers || callers.size === 0 || Array.from(callers).some((test) => test());
            },
            fail: (error) => {
              finish();
              reject(error);
            },
            run: async () => {
              try {
                let url: string;
                try {
                  const thumb = await deps.thumbnail(file);
                  url = decoratedAsset(thumb, file, options);
                  await deps.verify(url);
                } catch (error) {
                  if (isDirectImageSource(fallback)) {
                    url = fallback;
                  } else {
                    log('[preview] thumbnail fallback', file, error);
                    url = await loadOriginalUrl(file, fallback, options);
                  }
                }
                thumbnails.set(key, url);
                resolve(url);
              } catch (error) {
                reject(error);
              } finally {
                finish();
              }
            },
          });
        }),
    );
  }

  function loadViewerImage(path: string, fallbackUrl?: string | null, options?: LoadOptions): Promise<ViewerPreview> {
    const file = path?.trim() ?? '';
    const fallback = fallbackUrl?.trim() ?? '';
    const plain = (url: string): ViewerPreview => ({ url, previewUrl: url, isOriginal: true, quality: 'original' });
    if (!file) return Promise.resolve(plain(fallback));
    if (isDirectImageSource(file)) return Promise.resolve(plain(file));
    const key = keyOf(file, options);
    const cached = viewers.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    return shared(
      inFlight.viewer,
      key,
      () =>
        new Promise<ViewerPreview>((resolve, reject) => {
          viewerQueue.push({
            wanted: () => true,
            fail: reject,
            run: async () => {
              try {
                let result: ViewerPreview;
                try {
                  const reply = await deps.viewerImage(file);
                  const url = decoratedAsset(reply.path, file, options);
                  await deps.verify(url);
                  result = {
                    url,
                    previewUrl: url,
                    width: reply.width,
                    height: reply.height,
                    originalWidth: reply.original_width,
                    originalHeight: reply.original_height,
                    isOriginal: reply.is_original,
                    quality: reply.is_original ? 'original' : 'preview',
                  };
                } catch (error) {
                  if (isDirectImageSource(fallback)) {
                    result = plain(fallback);
                  } else {
                    log('[preview] viewer image fallback', file, error);
                    result = plain(await loadOriginalUrl(file, fallback, options));
                  }
                }
                viewers.set(key, result);
                resolve(result);
              } catch (error) {
                reject(error);
              }
            },
          });
        }),
    );
  }

  function invalidatePreviewPath(entry: string | { path?: string | null } | null | undefined): void {
    const raw = typeof entry === 'string' ? entry : entry?.path;
    const path = raw?.trim() ?? '';
    if (!path || isDirectImageSource(path)) return;
    generations.set(path, (generations.get(path) ?? 0) + 1);
    for (const cache of [thumbnails, originals, dataUrls, viewers]) cache.dropPath(path);
    for (const table of Object.values(inFlight) as Map<string, unknown>[]) {
      for (const key of Array.from(table.keys())) if (pathOfKey(key) === path) table.delete(key);
    }
    for (const key of Array.from(tests.keys())) if (pathOfKey(key) === path) tests.delete(key);
  }

  function invalidatePreviewPaths(entries: readonly (string | { path?: string | null } | null | undefined)[]): void {
    for (const entry of entries) invalidatePreviewPath(entry);
  }

  function clearPreviewCaches(): void {
    thumbnailQueue.dropWaiting();
    viewerQueue.dropWaiting();
    for (const cache of [thumbnails, originals, dataUrls, viewers]) cache.clear();
    for (const table of Object.values(inFlight) as Map<string, unknown>[]) table.clear();
    tests.clear();
  }

  return {
    loadThumbnailUrl,
    loadOriginalUrl,
    loadDataUrl,
    loadViewerImage,
    invalidatePreviewPath,
    invalidatePreviewPaths,
    clearPreviewCaches,
    /** For tests and the benchmark: what the caches and queues hold. */
    inspect: () => ({
      thumbnails: Array.from(thumbnails.entries.keys()),
      originals: originals.entries.size,
      dataUrls: dataUrls.entries.size,
      viewers: viewers.entries.size,
      thumbnailQueue: thumbnailQueue.stats,
      viewerQueue: viewerQueue.stats,
      generation: (path: string) => generations.get(path) ?? 0,
    }),
  };
}

/** Loads the address into an off-screen image; it must decode to something with a size. */
export function verifyImageUrl(url: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = 'async';
    image.onload = () =>
      image.naturalWidth > 0 && image.naturalHeight > 0 ? resolve() : reject(new Error('image_has_no_size'));
    image.onerror = () => reject(new Error('image_load_failed'));
    image.src = url;
  });
}

/** The page's one loader. */
export const previews = createPreviewLoader({
  thumbnail: (path) => invoke('preview_thumbnail', { path }),
  viewerImage: (path) => invoke('preview_viewer_image', { path }),
  dataUrl: (path) => invoke('image_data_url', { path }),
  assetUrl,
  verify: verifyImageUrl,
});

registerPreviewCache(() => previews.clearPreviewCaches());

export const {
  loadThumbnailUrl,
  loadOriginalUrl,
  loadDataUrl,
  loadViewerImage,
  invalidatePreviewPath,
  invalidatePreviewPaths,
} = previews;
