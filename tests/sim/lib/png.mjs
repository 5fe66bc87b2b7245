// PNG writing and the text chunks the simulator stamps into its results.
import zlib from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// zlib's own where Node has it (20.15 and later): the table loop below took seconds over a 45 MB fixture on a loaded
// machine.
function crc32(buffers) {
  if (zlib.crc32) return buffers.reduce((c, buf) => zlib.crc32(buf, c), 0) >>> 0;
  let c = 0xffffffff;
  for (const buf of buffers) for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32([head.subarray(4), data]), 0);
  return Buffer.concat([head, data, crc]);
}

// rowAt(y) returns the raw pixels of row y (width * channels bytes); rows that repeat may share one buffer.
export function encodePng({ width, height, channels = 3, rowAt, text = {}, extraChunks = [], level = 6 }) {
  const colourType = channels === 4 ? 6 : 2;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = colourType;
  const stride = width * channels + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) rowAt(y).copy(raw, y * stride + 1);
  const idat = zlib.deflateSync(raw, { level });
  const textChunks = Object.entries(text).map(([k, v]) => pngChunk('tEXt', Buffer.from(`${k}\0${v}`, 'latin1')));
  return Buffer.concat([
    SIGNATURE,
    pngChunk('IHDR', ihdr),
    ...textChunks,
    pngChunk('IDAT', idat),
    ...extraChunks,
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

export function readPngText(bytes) {
  const text = {};
  if (bytes.length < 8 || !bytes.subarray(0, 8).equals(SIGNATURE)) return text;
  let pos = 8;
  while (pos + 8 <= bytes.length) {
    const len = bytes.readUInt32BE(pos);
    const type = bytes.toString('latin1', pos + 4, pos + 8);
    const data = bytes.subarray(pos + 8, pos + 8 + len);
    if (type === 'tEXt') {
      const nul = data.indexOf(0);
      if (nul > 0) text[data.toString('latin1', 0, nul)] = data.toString('latin1', nul + 1);
    }
    if (type === 'IEND') break;
    pos += 12 + len;
  }
  return text;
}
