// The drawing surface of the mask painter: the image's stored pixel size scaled to at most 2048 px on the longer
// side, each side rounded.
export function surfaceSize(natural: { width: number; height: number }): { width: number; height: number } {
  const scale = Math.min(1, 2048 / Math.max(natural.width, natural.height));
  return { width: Math.round(natural.width * scale), height: Math.round(natural.height * scale) };
}
