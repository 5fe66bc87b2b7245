// A local video as an address the view will play. WebKitGTK refuses media from custom schemes, so a local file is
// fetched through the asset address and played from a blob; web addresses play as they are.
import { useEffect, useState } from 'react';

export function useVideoSource(path: string, assetAddress: (path: string) => string): string | null {
  const web = /^https?:\/\//i.test(path);
  const [blob, setBlob] = useState<{ path: string; url: string } | null>(null);
  useEffect(() => {
    if (web) return;
    let url: string | null = null;
    let gone = false;
    fetch(assetAddress(path))
      .then((reply) => (reply.ok ? reply.blob() : Promise.reject(new Error(`HTTP ${reply.status}`))))
      .then((data) => {
        if (gone) return;
        url = URL.createObjectURL(data);
        setBlob({ path, url });
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path, web, assetAddress]);
  if (web) return path;
  return blob?.path === path ? blob.url : null;
}
