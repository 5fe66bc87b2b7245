// Watchers keep the preview state of one screen element: each `watch…` function starts a run and reports its
// states until the returned stop is called, after which nothing more is reported (a superseded run's result is
// dropped, and its queued thumbnail load is dropped at its turn when nobody else wants it). The `use…` hooks
// restart the watcher whenever one of its inputs changes.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../ipc';
import type { PreviewSourceResult } from '../ipc';
import { isDirectImageSource, previewErrorText, previews, type PreviewLoader } from './loader';
import { STALE_MARKER } from './load-queue';

export type PreviewRoleName = 'original' | 'result' | 'outputTarget' | 'candidate' | 'reference';

export interface PreviewSourceRequest {
  role: PreviewRoleName;
  path: string | null | undefined;
  batchItemId?: string | null;
  allowManagedOriginalRepair?: boolean;
  refreshKey?: string | number | null;
}

export type PreviewSourceStatus = 'idle' | 'loading' | 'ready' | 'moved' | 'missing' | 'decodeFailed' | 'stale' | 'error';

export interface PreviewSourceState {
  role: PreviewRoleName;
  status: PreviewSourceStatus;
  path: string | null;
  originalPath: string;
  repaired: boolean;
  message: string;
  refreshKey: string | number | null;
}

const ROLE_LABELS: Record<string, string> = {
  original: '原图',
  result: '结果图',
  outputTarget: '输出目标',
  candidate: '候选图',
  reference: '参考图',
};

export function previewRoleLabel(role: string | null | undefined): string {
  return (role && ROLE_LABELS[role]) || '图片';
}

export function previewSourceText(state: PreviewSourceState | null | undefined): string {
  if (!state) return '正在检查本地图片...';
  const label = previewRoleLabel(state.role);
  if (state.status === 'loading') return `正在检查${label}...`;
  if (state.message) return state.message;
  switch (state.status) {
    case 'ready':
      return `${label}可用`;
    case 'moved':
      return `${label}已整理到已处理`;
    case 'missing':
      return `${label}文件不存在`;
    case 'decodeFailed':
      return `${label}无法解码`;
    case 'stale':
      return `${label}状态已过期`;
    default:
      return `${label}预览不可用`;
  }
}

export function isPreviewSourceUsable(state: PreviewSourceState | null | undefined): boolean {
  return !!state?.path && (state.status === 'ready' || state.status === 'moved');
}

const isStale = (error: unknown) => previewErrorText(error) === STALE_MARKER;

export type LoadStatus = 'idle' | 'loading' | 'loaded' | 'error';

export interface ThumbnailState {
  url: string;
  status: LoadStatus;
  error: string;
}

export interface ThumbnailOptions {
  fallbackUrl?: string | null;
  active?: boolean;
  full?: boolean;
  refreshKey?: string | number | null;
}

export function watchThumbnail(
  path: string | null | undefined,
  options: ThumbnailOptions,
  report: (state: ThumbnailState) => void,
  loader: PreviewLoader = previews,
): () => void {
  let current = true;
  const file = path?.trim() ?? '';
  const fallback = options.fallbackUrl?.trim() ?? '';
  if (options.active === false || (!file && !fallback)) {
    report({ url: '', status: 'idle', error: '' });
    return () => undefined;
  }
  report({ url: '', status: 'loading', error: '' });
  const load = options.full
    ? loader.loadOriginalUrl(file, fallback, { refreshKey: options.refreshKey })
    : loader.loadThumbnailUrl(file, fallback, { refreshKey: options.refreshKey }, () => current);
  load.then(
    (url) => {
      if (current) report(url ? { url, status: 'loaded', error: '' } : { url: '', status: 'error', error: '' });
    },
    (error) => {
      if (current && !isStale(error)) report({ url: '', status: 'error', error: previewErrorText(error) });
    },
  );
  return () => {
    current = false;
  };
}

export interface ViewerState {
  url: string;
  previewUrl: string;
  status: LoadStatus;
  error: string;
  width?: number;
  height?: number;
  originalWidth?: number;
  originalHeight?: number;
  isOriginal: boolean;
  highResUrl: string;
  highResStatus: LoadStatus;
  quality: 'original' | 'preview';
}

export interface ViewerOptions {
  fallbackUrl?: string | null;
  active?: boolean;
  refreshKey?: string | number | null;
  highResActive?: boolean;
}

const IDLE_VIEWER: ViewerState = {
  url: '',
  previewUrl: '',
  status: 'idle',
  error: '',
  isOriginal: false,
  highResUrl: '',
  highResStatus: 'idle',
  quality: 'preview',
};

export function watchViewerImage(
  path: string | null | undefined,
  options: ViewerOptions,
  report: (state: ViewerState) => void,
  loader: PreviewLoader = previews,
): () => void {
  let current = true;
  const file = path?.trim() ?? '';
  const fallback = options.fallbackUrl?.trim() ?? '';
  if (options.active === false || (!file && !fallback)) {
    report(IDLE_VIEWER);
    return () => undefined;
  }
  let state: ViewerState = { ...IDLE_VIEWER, status: 'loading' };
  const push = (next: Partial<ViewerState>) => {
    state = { ...state, ...next };
    const url = state.highResUrl || state.previewUrl || '';
    const quality = state.highResUrl ? 'original' : state.previewUrl ? state.quality : 'preview';
    if (current) report({ ...state, url, quality });
  };
  push({});
  loader.loadViewerImage(file, fallback, { refreshKey: options.refreshKey }).then(
    (image) => {
      if (!current) return;
      if (!image.url) {
        push({ status: 'error', error: '暂无可预览图片' });
        return;
      }
      push({ ...image, previewUrl: image.url, status: 'loaded', error: '' });
      if (options.highResActive && file && !image.isOriginal && !isDirectImageSource(file)) {
        push({ highResStatus: 'loading' });
        loader.loadOriginalUrl(file, fallback, { refreshKey: options.refreshKey }).then(
          (url) => push(url ? { highResUrl: url, highResStatus: 'loaded' } : { highResStatus: 'error' }),
          () => push({ highResStatus: 'error' }),
        );
      }
    },
    (error) => {
      if (current && !isStale(error)) push({ ...IDLE_VIEWER, status: 'error', error: previewErrorText(error) });
    },
  );
  return () => {
    current = false;
  };
}

const SOURCE_STATUSES = new Set(['ready', 'moved', 'missing', 'decodeFailed', 'stale']);

export type ResolveSource = (request: {
  role: PreviewRoleName;
  path: string;
  batchItemId: string | null;
  allowManagedOriginalRepair: boolean;
}) => Promise<PreviewSourceResult>;

const resolveThroughCore: ResolveSource = (request) => invoke('resolve_preview_source', { request });

export function watchPreviewSource(
  request: PreviewSourceRequest,
  options: { active?: boolean },
  report: (state: PreviewSourceState) => void,
  loader: PreviewLoader = previews,
  resolve: ResolveSource = resolveThroughCore,
): () => void {
  let current = true;
  const path = request.path?.trim() ?? '';
  const base = {
    role: request.role,
    path: path || null,
    originalPath: path,
    repaired: false,
    refreshKey: request.refreshKey ?? null,
  };
  if (!path) {
    report({ ...base, status: 'missing', message: '暂无本地图片路径' });
    return () => undefined;
  }
  if (options.active === false) {
    report({ ...base, status: 'idle', message: '' });
    return () => undefined;
  }
  report({ ...base, status: 'loading', message: `正在检查${previewRoleLabel(request.role)}...` });
  resolve({
    role: request.role,
    path,
    batchItemId: request.batchItemId ?? null,
    allowManagedOriginalRepair: !!request.allowManagedOriginalRepair,
  }).then(
    (reply) => {
      if (!current) return;
      if (reply.repaired) loader.invalidatePreviewPaths([path, reply.path]);
      report({
        role: request.role,
        status: SOURCE_STATUSES.has(reply.status) ? (reply.status as PreviewSourceStatus) : 'error',
        path: reply.path ?? null,
        originalPath: reply.originalPath || path,
        repaired: !!reply.repaired,
        message: reply.message ?? '',
        refreshKey: request.refreshKey ?? null,
      });
    },
    (error) => {
      if (current) report({ ...base, status: 'error', message: errorText(error) || '预览源解析失败' });
    },
  );
  return () => {
    current = false;
  };
}

export interface SourceThumbnailState {
  source: PreviewSourceState | null;
  url: string;
  status: LoadStatus;
  error: string;
}

/** The thumbnail of a checked source: `source` comes from `watchPreviewSource`. */
export function watchSourceThumbnail(
  source: PreviewSourceState | null,
  options: { active?: boolean },
  report: (state: SourceThumbnailState) => void,
  loader: PreviewLoader = previews,
): () => void {
  let current = true;
  if (options.active === false) {
    report({ source, url: '', status: 'idle', error: '' });
    return () => undefined;
  }
  if (!source || source.status === 'idle' || source.status === 'loading') {
    report({ source, url: '', status: source?.status === 'idle' ? 'idle' : 'loading', error: '' });
    return () => undefined;
  }
  if (!isPreviewSourceUsable(source)) {
    report({ source, url: '', status: 'error', error: previewSourceText(source) });
    return () => undefined;
  }
  report({ source, url: '', status: 'loading', error: '' });
  loader.loadThumbnailUrl(source.path!, '', { refreshKey: source.refreshKey }, () => current).then(
    (url) => {
      if (current)
        report(url ? { source, url, status: 'loaded', error: '' } : { source, url: '', status: 'error', error: '预览加载失败' });
    },
    (error) => {
      if (current) report({ source, url: '', status: 'error', error: previewErrorText(error) });
    },
  );
  return () => {
    current = false;
  };
}

// ---- Hooks ------------------------------------------------------------------------------------------------------

export function useThumbnail(path: string | null | undefined, options: ThumbnailOptions = {}): ThumbnailState {
  const [state, setState] = useState<ThumbnailState>({ url: '', status: 'idle', error: '' });
  const { fallbackUrl, active = true, full = false, refreshKey } = options;
  useEffect(
    () => watchThumbnail(path, { fallbackUrl, active, full, refreshKey }, setState),
    [path, fallbackUrl, active, full, refreshKey],
  );
  return state;
}

export function useViewerImage(path: string | null | undefined, options: ViewerOptions = {}): ViewerState {
  const [state, setState] = useState<ViewerState>(IDLE_VIEWER);
  const { fallbackUrl, active = true, refreshKey, highResActive = false } = options;
  useEffect(
    () => watchViewerImage(path, { fallbackUrl, active, refreshKey, highResActive }, setState),
    [path, fallbackUrl, active, refreshKey, highResActive],
  );
  return state;
}

export function usePreviewSource(request: PreviewSourceRequest, options: { active?: boolean } = {}) {
  const [state, setState] = useState<PreviewSourceState | null>(null);
  const { role, path, batchItemId, allowManagedOriginalRepair, refreshKey } = request;
  const active = options.active ?? true;
  useEffect(
    () => watchPreviewSource({ role, path, batchItemId, allowManagedOriginalRepair, refreshKey }, { active }, setState),
    [role, path, batchItemId, allowManagedOriginalRepair, refreshKey, active],
  );
  return state;
}

export function useSourceThumbnail(request: PreviewSourceRequest, options: { active?: boolean } = {}) {
  const source = usePreviewSource(request, options);
  const [state, setState] = useState<SourceThumbnailState>({ source: null, url: '', status: 'idle', error: '' });
  const active = options.active ?? true;
  useEffect(() => watchSourceThumbnail(source, { active }, setState), [source, active]);
  return state;
}
