// The two image components every list and grid uses: a thumbnail of a path, and a thumbnail of a checked source
// (which may have been moved into the "已处理" folder since its record was written).
import type { ReactNode } from 'react';
import { MISSING_FILE_MARKER } from './loader';
import { previewSourceText, useSourceThumbnail, useThumbnail, type PreviewSourceRequest } from './watchers';

function Note({ text }: { text: string }) {
  return <div className="marlix-preview-note">{text}</div>;
}

export interface PathPreviewImageProps {
  path: string | null | undefined;
  fallbackUrl?: string | null;
  alt: string;
  className?: string;
  active?: boolean;
  placeholder?: ReactNode;
  refreshKey?: string | number | null;
}

export function PathPreviewImage({
  path,
  fallbackUrl,
  alt,
  className,
  active = true,
  placeholder,
  refreshKey,
}: PathPreviewImageProps) {
  const state = useThumbnail(path, { fallbackUrl, active, refreshKey });
  if (state.url) return <img className={className} src={state.url} alt={alt} loading="lazy" decoding="async" />;
  if (state.status !== 'error' && placeholder !== undefined) return <>{placeholder}</>;
  if (state.status === 'error')
    return <Note text={state.error.includes(MISSING_FILE_MARKER) ? '文件不存在' : '预览加载失败'} />;
  return <Note text="预览加载中..." />;
}

export interface SourcePreviewImageProps {
  request: PreviewSourceRequest;
  alt: string;
  className?: string;
  active?: boolean;
  placeholder?: ReactNode;
}

export function SourcePreviewImage({ request, alt, className, active = true, placeholder }: SourcePreviewImageProps) {
  const state = useSourceThumbnail(request, { active });
  if (state.url) return <img className={className} src={state.url} alt={alt} loading="lazy" decoding="async" />;
  if (state.status !== 'error' && placeholder !== undefined) return <>{placeholder}</>;
  if (state.status === 'error' && state.error) return <Note text={state.error} />;
  return <Note text={previewSourceText(state.source)} />;
}
