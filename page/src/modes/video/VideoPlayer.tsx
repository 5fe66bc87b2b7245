// A card's player. A server address plays as it is; a saved version plays from the disk. The browser host serves
// files with ranges over http, which the player takes directly; the window's web view refuses media from the
// custom asset scheme, so there the file is fetched through the scheme and handed to the player as a blob.
import { useEffect, useState } from 'react';
import { assetUrl, errorText, transportKind } from '../../ipc';

export function useVideoSource(resultUrl: string | undefined, savedPath: string | undefined) {
  const [state, setState] = useState<{ key: string; url: string; error: string }>({ key: '', url: '', error: '' });
  const key = resultUrl ? `r:${resultUrl}` : savedPath ? `f:${savedPath}` : '';
  const needsBlob = !resultUrl && !!savedPath && transportKind() === 'window';
  useEffect(() => {
    if (!needsBlob || !savedPath) return;
    let live = true;
    let objectUrl = '';
    fetch(assetUrl(savedPath))
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return response.blob();
      })
      .then(
        (blob) => {
          objectUrl = URL.createObjectURL(blob);
          if (live) setState({ key, url: objectUrl, error: '' });
          else URL.revokeObjectURL(objectUrl);
        },
        (error) => live && setState({ key, url: '', error: errorText(error) }),
      );
    return () => {
      live = false;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [key, needsBlob, savedPath]);
  if (resultUrl) return { url: resultUrl, error: '', local: false };
  if (!savedPath) return { url: '', error: '', local: false };
  if (!needsBlob) return { url: assetUrl(savedPath), error: '', local: true };
  return state.key === key ? { url: state.url, error: state.error, local: true } : { url: '', error: '', local: true };
}

/** A file on disk is cheap to buffer; a server address loads only its head until the user plays it. */
export function VideoPlayer({ url, local }: { url: string; local: boolean }) {
  return (
    <video
      className="marlix-video-player"
      src={url}
      controls
      preload={local ? 'auto' : 'metadata'}
      controlsList="nodownload"
      disablePictureInPicture
      data-testid="video-player"
    />
  );
}
