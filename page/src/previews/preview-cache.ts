// The page's in-memory preview caches register here, so that clearing the core's thumbnail folder also drops what
// the page still holds.
type Clear = () => void;

const caches = new Set<Clear>();

export function registerPreviewCache(clear: Clear): () => void {
  caches.add(clear);
  return () => caches.delete(clear);
}

export function clearPreviewCaches(): void {
  for (const clear of Array.from(caches)) clear();
}
