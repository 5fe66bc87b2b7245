// Results carry a stamp naming what produced them, so a test can tell which input became which output:
// PNG tEXt chunks, a JPEG comment, or an MP4 "free" box, each holding "key=value" pairs.
import crypto from 'node:crypto';
import { readPngText } from './png.mjs';
import { readJpegComments } from './jpeg.mjs';
import { sniffImage } from './image_info.mjs';

export const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

export const STAMP_PREFIX = 'marlix-sim ';

export function stampText(stamp) {
  return STAMP_PREFIX + Object.entries(stamp).map(([k, v]) => `${k}=${v}`).join(';');
}

function parseStampText(text) {
  if (!text.startsWith(STAMP_PREFIX)) return null;
  const stamp = {};
  for (const pair of text.slice(STAMP_PREFIX.length).split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0) stamp[pair.slice(0, eq)] = pair.slice(eq + 1);
  }
  return stamp;
}

// Reads back what `stampText` wrote, from PNG, JPEG or MP4 bytes; null when there is no stamp.
export function readStamp(bytes) {
  const info = sniffImage(bytes);
  if (info.format === 'png') {
    const text = readPngText(bytes);
    return Object.keys(text).length ? { ...info, stamp: text } : null;
  }
  if (info.format === 'jpeg') {
    for (const c of readJpegComments(bytes)) {
      const stamp = parseStampText(c);
      if (stamp) return { ...info, stamp };
    }
    return null;
  }
  if (bytes.length >= 8 && bytes.toString('latin1', 4, 8) === 'ftyp') {
    let pos = 0;
    while (pos + 8 <= bytes.length) {
      const size = bytes.readUInt32BE(pos);
      if (size < 8) break;
      if (bytes.toString('latin1', pos + 4, pos + 8) === 'free') {
        const stamp = parseStampText(bytes.toString('latin1', pos + 8, pos + size));
        if (stamp) return { format: 'mp4', width: null, height: null, stamp };
      }
      pos += size;
    }
  }
  return null;
}
