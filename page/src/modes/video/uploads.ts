// The uploads of a card's materials before its task is created: each local file sent once while the page lives,
// even when two cards send it at the same time, and a failed upload tried again at the next attempt.
import { baseName } from '../../helpers/format';
import type { VideoEngineDeps } from './engine';
import type { VideoReference } from './model';

type UploadDeps = Pick<VideoEngineDeps, 'runtime' | 'invoke' | 'server'>;

function dataUrlToFile(dataUrl: string, name: string): File {
  const comma = dataUrl.indexOf(',');
  const head = comma >= 0 ? dataUrl.slice(0, comma) : '';
  const body = comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
  const type = /^data:([^;,]+)/.exec(head)?.[1] || 'image/png';
  const bytes = head.includes(';base64')
    ? Uint8Array.from(atob(body), (ch) => ch.charCodeAt(0))
    : new TextEncoder().encode(decodeURIComponent(body));
  return new File([bytes], name, { type });
}

async function upload(deps: UploadDeps, path: string, name: string): Promise<{ assetId: string; url: string }> {
  const dataUrl = await deps.invoke('image_data_url', { path });
  const reply = await deps.server.uploadMedia(dataUrlToFile(dataUrl, name), 'references');
  return { assetId: reply.assetId ?? '', url: reply.url ?? '' };
}

/** The material with its server asset id and address, uploading it first unless it has them. */
export async function ensureUploaded(deps: UploadDeps, ref: VideoReference): Promise<VideoReference> {
  if (ref.assetId && ref.url) return ref;
  const path = (ref.localPath ?? '').trim();
  if (!path) throw new Error(`参考图缺少本地路径：${ref.name || ref.alias || '未知'}`);
  const uploads = deps.runtime.uploads;
  let pending = uploads.get(path);
  if (!pending) {
    const started = upload(deps, path, ref.name || baseName(path, '') || 'reference.png');
    pending = started;
    uploads.set(path, started);
    // A failed upload is not remembered: the next attempt tries the file again.
    started.catch(() => {
      if (uploads.get(path) === started) uploads.delete(path);
    });
  }
  return { ...ref, ...(await pending) };
}
