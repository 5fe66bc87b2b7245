// A baseline JPEG writer for images made of flat 8x8 blocks: every block carries only its DC coefficient,
// which is all the simulator's stamped results need and keeps the encoder free of a DCT.

const DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0];
const DC_VALUES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
// One symbol only: end of block, since no block has AC energy.
const AC_BITS = [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
const AC_VALUES = [0x00];

function huffmanCodes(bits, values) {
  const codes = new Map();
  let code = 0;
  let k = 0;
  for (let len = 1; len <= 16; len++) {
    for (let i = 0; i < bits[len - 1]; i++) codes.set(values[k++], { code: code++, len });
    code <<= 1;
  }
  return codes;
}
const DC_CODES = huffmanCodes(DC_BITS, DC_VALUES);
const EOB = huffmanCodes(AC_BITS, AC_VALUES).get(0);

function segment(marker, payload) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}

function bitWriter() {
  const out = [];
  let acc = 0;
  let n = 0;
  const pushByte = (b) => {
    out.push(b);
    if (b === 0xff) out.push(0x00);
  };
  return {
    write(value, len) {
      for (let i = len - 1; i >= 0; i--) {
        acc = (acc << 1) | ((value >> i) & 1);
        if (++n === 8) {
          pushByte(acc);
          acc = 0;
          n = 0;
        }
      }
    },
    finish() {
      if (n > 0) pushByte((acc << (8 - n)) | ((1 << (8 - n)) - 1));
      return Buffer.from(out);
    },
  };
}

function writeDc(bits, diff) {
  const magnitude = Math.abs(diff);
  const category = magnitude === 0 ? 0 : 32 - Math.clz32(magnitude);
  const { code, len } = DC_CODES.get(category);
  bits.write(code, len);
  if (category > 0) bits.write(diff > 0 ? diff : diff + (1 << category) - 1, category);
}

const clampByte = (v) => Math.max(0, Math.min(255, Math.round(v)));
function toYCbCr([r, g, b]) {
  return [
    clampByte(0.299 * r + 0.587 * g + 0.114 * b),
    clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
    clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b),
  ];
}

// blockColour(bx, by) gives the [r, g, b] of the 8x8 block at block column bx, row by.
export function encodeBlockJpeg({ width, height, blockColour, comment = '' }) {
  const sof = Buffer.from([8, height >> 8, height & 255, width >> 8, width & 255, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0]);
  const dht = Buffer.concat([
    Buffer.from([0x00, ...DC_BITS, ...DC_VALUES]),
    Buffer.from([0x10, ...AC_BITS, ...AC_VALUES]),
  ]);
  const sos = Buffer.from([3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0]);
  const bits = bitWriter();
  const previous = [0, 0, 0];
  const blocksX = Math.ceil(width / 8);
  const blocksY = Math.ceil(height / 8);
  for (let by = 0; by < blocksY; by++) {
    for (let bx = 0; bx < blocksX; bx++) {
      const ycc = toYCbCr(blockColour(bx, by));
      for (let c = 0; c < 3; c++) {
        const dc = 8 * (ycc[c] - 128); // DC of a flat block with a quantiser of 1
        writeDc(bits, dc - previous[c]);
        previous[c] = dc;
        bits.write(EOB.code, EOB.len);
      }
    }
  }
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xe0, Buffer.from([0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0])),
    ...(comment ? [segment(0xfe, Buffer.from(comment, 'latin1'))] : []),
    segment(0xdb, Buffer.concat([Buffer.from([0]), Buffer.alloc(64, 1)])),
    segment(0xc0, sof),
    segment(0xc4, dht),
    segment(0xda, sos),
    bits.finish(),
    Buffer.from([0xff, 0xd9]),
  ]);
}

export function readJpegComments(bytes) {
  const comments = [];
  let pos = 2;
  while (pos + 4 <= bytes.length && bytes[pos] === 0xff) {
    const marker = bytes[pos + 1];
    if (marker === 0xda || marker === 0xd9) break;
    const len = bytes.readUInt16BE(pos + 2);
    if (marker === 0xfe) comments.push(bytes.toString('latin1', pos + 4, pos + 2 + len));
    pos += 2 + len;
  }
  return comments;
}
