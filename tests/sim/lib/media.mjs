// The bytes the simulator hands out: generated results (images and videos derived from their inputs)
// and the small fixtures served by the file host.
import crypto from 'node:crypto';
import { encodePng, pngChunk } from './png.mjs';
import { encodeBlockJpeg } from './jpeg.mjs';
import { sniffImage } from './image_info.mjs';
import { sha256, stampText } from './stamp.mjs';

const MAX_SIDE = 8192;
const clampSide = (n) => Math.max(1, Math.min(MAX_SIDE, n));

// Size of a result: the main input's when its header is readable, else 64 on the long side in the ratio asked.
export function resultSize(mainInput, aspectRatio) {
  if (mainInput) {
    const { width, height } = sniffImage(mainInput);
    if (width && height) return { width: clampSide(width), height: clampSide(height) };
  }
  const m = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(aspectRatio ?? '');
  const w = m ? Number(m[1]) : 1;
  const h = m ? Number(m[2]) : 1;
  if (!(w > 0 && h > 0)) return { width: 64, height: 64 };
  return w >= h ? { width: 64, height: clampSide(Math.round((64 * h) / w)) } : { width: clampSide(Math.round((64 * w) / h)), height: 64 };
}

// A flat tint from the hash, with a band of 16 cells along the top that spells the hash's first bytes.
function patternColour(hash, x, y, width, height) {
  const band = Math.max(8, Math.floor(height / 8));
  if (y < band) {
    const cell = Math.min(15, Math.floor((x * 16) / width));
    const v = hash[4 + cell];
    return [v, 255 - v, (v * 7) & 255];
  }
  return [hash[0], hash[1], hash[2]];
}

export function stampOf({ inputs, prompt, source, taskId }) {
  const main = inputs[0];
  return {
    'input-sha256': main ? sha256(main) : 'none',
    'inputs-sha256': inputs.map((b) => (b ? sha256(b) : 'unknown')).join(','),
    'prompt-sha256': sha256(Buffer.from(prompt ?? '', 'utf8')),
    source,
    'task-id': taskId,
  };
}

// inputs: byte buffers in request order (null for an address the simulator does not know).
export function makeResultImage({ format, inputs, prompt, aspectRatio, source, taskId }) {
  const stamp = stampOf({ inputs, prompt, source, taskId });
  const hash = crypto.createHash('sha256').update(stamp['inputs-sha256']).update('\0').update(stamp['prompt-sha256']).digest();
  const { width, height } = resultSize(inputs[0], aspectRatio);
  if (format === 'jpeg') {
    const bytes = encodeBlockJpeg({
      width,
      height,
      comment: stampText(stamp),
      blockColour: (bx, by) => patternColour(hash, bx * 8, by * 8, width, height),
    });
    return { bytes, contentType: 'image/jpeg', ext: '.jpg', stamp };
  }
  const rows = new Map();
  const bytes = encodePng({
    width,
    height,
    text: stamp,
    rowAt: (y) => {
      const band = y < Math.max(8, Math.floor(height / 8));
      const key = band ? 'band' : 'body';
      if (!rows.has(key)) {
        const row = Buffer.alloc(width * 3);
        for (let x = 0; x < width; x++) row.set(patternColour(hash, x, y, width, height), x * 3);
        rows.set(key, row);
      }
      return rows.get(key);
    },
  });
  return { bytes, contentType: 'image/png', ext: '.png', stamp };
}

function box(type, ...payload) {
  const body = Buffer.concat(payload);
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length + 8, 0);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, body]);
}

// An ISO base media file with "ftyp" at offset 4 and a movie header, but no tracks: it is a well-formed
// container that players open and report as empty. Enough for sniffing, saving and version files.
export function makeMp4(stamp = {}, durationMs = 4000) {
  const ftyp = box('ftyp', Buffer.from('isom', 'latin1'), Buffer.from([0, 0, 2, 0]), Buffer.from('isomiso2mp41', 'latin1'));
  const mvhd = Buffer.alloc(100);
  mvhd.writeUInt32BE(1000, 12); // time scale
  mvhd.writeUInt32BE(durationMs, 16);
  mvhd.writeUInt32BE(0x00010000, 20); // rate 1.0
  mvhd.writeUInt16BE(0x0100, 24); // volume 1.0
  [0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000].forEach((v, i) => mvhd.writeUInt32BE(v, 36 + i * 4));
  mvhd.writeUInt32BE(1, 96); // next track id
  const parts = [ftyp, box('moov', box('mvhd', mvhd))];
  if (Object.keys(stamp).length) parts.push(box('free', Buffer.from(stampText(stamp), 'latin1')));
  parts.push(box('mdat'));
  return Buffer.concat(parts);
}

export function makeResultVideo({ inputs, prompt, source, taskId, durationSeconds }) {
  const stamp = stampOf({ inputs, prompt, source, taskId });
  return { bytes: makeMp4(stamp, Math.round((durationSeconds || 4) * 1000)), contentType: 'video/mp4', ext: '.mp4', stamp };
}

// An EBML header with the "webm" document type and an empty segment.
const WEBM = Buffer.from(
  '1a45dfa39f4286810142f7810142f2810442f381084282847765626d4287810242858102' + '1853806780',
  'hex',
);

// Well-known minimal files: a 1x1 lossless WebP and a 1x1 transparent GIF.
const WEBP_1X1 = Buffer.from('UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==', 'base64');
const GIF_1X1 = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');

function flatPng(width, height, rgba) {
  const row = Buffer.alloc(width * rgba.length);
  for (let x = 0; x < width; x++) row.set(rgba, x * rgba.length);
  return encodePng({ width, height, channels: rgba.length, rowAt: () => row });
}

// Deterministic noise, so that the large fixtures do not compress and keep their digests between runs.
function noiseRows(width, seed) {
  let s = seed >>> 0 || 1;
  return () => {
    const row = Buffer.alloc(width * 3);
    for (let i = 0; i < row.length; i++) {
      s ^= s << 13; s >>>= 0;
      s ^= s >>> 17;
      s ^= s << 5; s >>>= 0;
      row[i] = s & 255;
    }
    return row;
  };
}

export const EXACT_8_MIB = 8 * 1024 * 1024;

function exact8MibPng() {
  const png = encodePng({ width: 1600, height: 1700, rowAt: noiseRows(1600, 7), level: 1 });
  const pad = EXACT_8_MIB - png.length - 12;
  if (pad < 0) throw new Error('noise fixture larger than 8 MiB');
  const iendAt = png.length - 12;
  return Buffer.concat([png.subarray(0, iendAt), pngChunk('paDd', Buffer.alloc(pad)), png.subarray(iendAt)]);
}

// name → { contentType, make() }; large ones are made on first request, never at start-up.
export const FIXTURES = {
  'tiny.png': { contentType: 'image/png', make: () => flatPng(4, 3, [200, 40, 40]) },
  'alpha.png': { contentType: 'image/png', make: () => flatPng(4, 4, [40, 200, 40, 128]) },
  'tiny.jpg': { contentType: 'image/jpeg', make: () => encodeBlockJpeg({ width: 16, height: 8, blockColour: (bx) => (bx ? [0, 0, 255] : [255, 255, 0]) }) },
  'tiny.webp': { contentType: 'image/webp', make: () => WEBP_1X1 },
  'tiny.gif': { contentType: 'image/gif', make: () => GIF_1X1 },
  'tiny.mp4': { contentType: 'video/mp4', make: () => makeMp4() },
  'tiny.webm': { contentType: 'video/webm', make: () => WEBM },
  'empty': { contentType: null, make: () => Buffer.alloc(0) },
  'large-5000x3000.png': { contentType: 'image/png', make: () => encodePng({ width: 5000, height: 3000, rowAt: noiseRows(5000, 3), level: 1 }) },
  'exact-8mib.png': { contentType: 'image/png', make: exact8MibPng },
};
