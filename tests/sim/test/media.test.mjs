// Result images and fixtures: real, decodable files of the right size that name their inputs.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { makeResultImage, resultSize, FIXTURES, EXACT_8_MIB } from '../lib/media.mjs';
import { encodeBlockJpeg } from '../lib/jpeg.mjs';
import { encodePng } from '../lib/png.mjs';
import { sniffImage } from '../lib/image_info.mjs';
import { readStamp, sha256, startSim, request } from '../client.mjs';

// libvips, when installed, is an independent decoder for what the simulator writes.
const vips = (() => {
  try {
    execFileSync('vips', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
function decodeWithVips(bytes, ext, x, y) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'marlix-sim-')), `img${ext}`);
  fs.writeFileSync(file, bytes);
  try {
    const headerLine = execFileSync('vipsheader', [file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    const point = execFileSync('vips', ['getpoint', file, String(x), String(y)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return { headerLine, point: point.trim().split(/\s+/).map(Number) };
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true });
  }
}

test('the JPEG and PNG writers produce files a real decoder reads, with the colours asked for', { skip: !vips && 'vips not installed' }, () => {
  const jpeg = encodeBlockJpeg({ width: 20, height: 9, blockColour: (bx, by) => (by === 0 && bx === 0 ? [250, 10, 10] : [10, 10, 250]), comment: 'c' });
  const j = decodeWithVips(jpeg, '.jpg', 2, 2);
  assert.match(j.headerLine, /20x9 uchar, 3 bands/);
  assert.ok(Math.abs(j.point[0] - 250) <= 3 && j.point[2] <= 13, JSON.stringify(j.point));
  assert.ok(decodeWithVips(jpeg, '.jpg', 17, 7).point[2] >= 247);
  const row = Buffer.from([1, 2, 3, 4, 200, 100, 50, 255]);
  const png = encodePng({ width: 2, height: 2, channels: 4, rowAt: () => row, text: { k: 'v' } });
  const p = decodeWithVips(png, '.png', 1, 1);
  assert.match(p.headerLine, /2x2 uchar, 4 bands/);
  assert.deepEqual(p.point, [200, 100, 50, 255]);
});

test('header sniffing reads the size of PNG, JPEG, WebP (VP8L, VP8X, VP8) and GIF', () => {
  const vp8x = Buffer.alloc(30);
  vp8x.write('RIFF', 0); vp8x.write('WEBP', 8); vp8x.write('VP8X', 12);
  vp8x.writeUIntLE(639, 24, 3); vp8x.writeUIntLE(479, 27, 3);
  const vp8 = Buffer.alloc(30);
  vp8.write('RIFF', 0); vp8.write('WEBP', 8); vp8.write('VP8 ', 12);
  vp8.writeUInt16LE(320, 26); vp8.writeUInt16LE(200, 28);
  const cases = [
    [FIXTURES['tiny.png'].make(), 'png', 4, 3],
    [FIXTURES['tiny.jpg'].make(), 'jpeg', 16, 8],
    [FIXTURES['tiny.webp'].make(), 'webp', 1, 1],
    [vp8x, 'webp', 640, 480],
    [vp8, 'webp', 320, 200],
    [FIXTURES['tiny.gif'].make(), 'gif', 1, 1],
    [Buffer.from('not an image'), null, null, null],
  ];
  for (const [bytes, format, width, height] of cases) assert.deepEqual(sniffImage(bytes), { format, width, height });
  // Results take the input's size; without a readable input, 64 on the long side in the asked ratio.
  assert.deepEqual(resultSize(vp8x, '1:1'), { width: 640, height: 480 });
  assert.deepEqual(resultSize(Buffer.from('x'), '9:16'), { width: 36, height: 64 });
  assert.deepEqual(resultSize(null, ''), { width: 64, height: 64 });
});

test('a result names its inputs and prompt; different inputs or prompts give different files', () => {
  const a = FIXTURES['tiny.png'].make();
  const b = FIXTURES['alpha.png'].make();
  const make = (inputs, prompt, format = 'png') => makeResultImage({ format, inputs, prompt, aspectRatio: '', source: 'server', taskId: 't' });
  const first = make([a, null], 'p');
  assert.deepEqual(readStamp(first.bytes).stamp, {
    'input-sha256': sha256(a),
    'inputs-sha256': `${sha256(a)},unknown`,
    'prompt-sha256': sha256(Buffer.from('p')),
    source: 'server',
    'task-id': 't',
  });
  const digests = new Set([first, make([b], 'p'), make([a], 'q'), make([a], 'p', 'jpeg')].map((r) => sha256(r.bytes)));
  assert.equal(digests.size, 4);
  assert.deepEqual(readStamp(make([a], 'p', 'jpeg').bytes).stamp['input-sha256'], sha256(a));
});

test('fixtures are served with their types: a >8 MiB 5000×3000 PNG, exactly 8 MiB, MP4, WebM, empty', async () => {
  const sim = await startSim();
  try {
    // The large fixtures are made on their first request: seconds of work that a loaded machine stretches past the
    // client's usual 30 s of silence. The test waits for them (CTest's limit still ends a real hang).
    const get = (name) => request('GET', `${sim.origins.files}/fixtures/${name}?v=1#x`, { timeoutMs: 600000 });
    const large = await get('large-5000x3000.png');
    assert.ok(large.body.length > EXACT_8_MIB);
    assert.deepEqual(sniffImage(large.body), { format: 'png', width: 5000, height: 3000 });
    const exact = await get('exact-8mib.png');
    assert.equal(exact.body.length, EXACT_8_MIB);
    assert.equal(sniffImage(exact.body).format, 'png');
    const mp4 = await get('tiny.mp4');
    assert.deepEqual([mp4.headers['content-type'], mp4.body.toString('latin1', 4, 8)], ['video/mp4', 'ftyp']);
    const webm = await get('tiny.webm');
    assert.deepEqual([webm.headers['content-type'], webm.body.subarray(0, 4).toString('hex')], ['video/webm', '1a45dfa3']);
    const webp = await get('tiny.webp');
    assert.ok(webp.body.length >= 13);
    const empty = await get('empty');
    assert.deepEqual([empty.status, empty.body.length, empty.headers['content-type']], [200, 0, undefined]);
    assert.equal((await get('nope.png')).status, 404);

    // Registered files: any path (also ending in "/"), any type or none, any status.
    await sim.file({ path: '/refs/dir/', fixture: 'tiny.gif', content_type: null });
    const dir = await request('GET', `${sim.origins.files}/refs/dir/?q=1`);
    assert.deepEqual([dir.status, dir.headers['content-type'], sniffImage(dir.body).format], [200, undefined, 'gif']);
    const { url } = await sim.file({ role: 'update', path: '/latest.json', json: { version: '0.0.52' }, status: 200 });
    assert.equal((await request('GET', url)).json().version, '0.0.52');
  } finally {
    await sim.stop();
  }
});
