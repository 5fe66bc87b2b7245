// The request log records exactly what arrived: target, raw query, headers with case and order, body and
// its parsed views (JSON key order with duplicates, multipart parts in order, form fields), connections,
// clients that went away, and counts of open requests.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startSim, request, sha256, header, DEFAULT_ACCOUNTS } from '../client.mjs';
import { rawExchange } from '../support/raw_http.mjs';

let sim;
before(async () => (sim = await startSim()));
after(() => sim.stop());
beforeEach(() => sim.reset());

const TOKEN = DEFAULT_ACCOUNTS[0].token;

test('target, raw query, headers in order with their case, raw body and JSON key order (duplicates kept)', async () => {
  const body = '{"b":1,"a":{"z":true,"y":[{"k":1}]},"10":null,"2":"x","b":2}';
  const raw =
    'POST /api/generate/quote?x=%2F+y&_t=12&e= HTTP/1.1\r\n' +
    'Host: sim\r\nX-Custom-ONE: 1\r\nauthorization: Bearer tok\r\nx-custom-one: again\r\n' +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  await rawExchange(sim.url, raw);
  const [e] = await sim.log({ route: 'generate.quote' });
  assert.equal(e.method, 'POST');
  assert.equal(e.target, '/api/generate/quote?x=%2F+y&_t=12&e=');
  assert.equal(e.query, 'x=%2F+y&_t=12&e=');
  assert.deepEqual(e.headers.map(([n]) => n), ['Host', 'X-Custom-ONE', 'authorization', 'x-custom-one', 'Content-Type', 'Content-Length']);
  assert.equal(header(e, 'AUTHORIZATION'), 'Bearer tok');
  assert.equal(e.body_text, body);
  assert.equal(e.body_sha256, sha256(Buffer.from(body)));
  assert.deepEqual(e.json_keys, { '': ['b', 'a', '10', '2', 'b'], '/a': ['z', 'y'], '/a/y/0': ['k'] });
  assert.equal((await sim.requestBody(e.seq)).toString(), body);
  assert.equal(e.status, 401);
  assert.ok(e.completed_ms >= e.arrived_ms);
});

test('multipart parts in order with names, file names (UTF-8, escaped quote), types, sizes and digests', async () => {
  const file = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 0x0d, 0x0a, 0x2d, 0x2d]);
  const body = Buffer.concat([
    Buffer.from('--XyZ\r\nContent-Disposition: form-data; name="kind"\r\n\r\nmasks\r\n'),
    Buffer.from('--XyZ\r\nContent-Disposition: form-data; name="file"; filename="猫 \\"x\\"-aligned.png"\r\nContent-Type: image/png\r\n\r\n'),
    file,
    Buffer.from('\r\n--XyZ\r\nContent-Disposition: form-data; name="userhash"\r\n\r\n\r\n--XyZ--\r\n'),
  ]);
  const res = await request('POST', `${sim.url}/api/media/upload`, {
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'multipart/form-data; boundary=XyZ' },
    body,
  });
  assert.equal(res.status, 200);
  const [e] = await sim.log({ route: 'media.upload' });
  assert.deepEqual(
    e.parts.map(({ name, filename, content_type, size, text }) => ({ name, filename, content_type, size, text })),
    [
      { name: 'kind', filename: null, content_type: null, size: 5, text: 'masks' },
      { name: 'file', filename: '猫 "x"-aligned.png', content_type: 'image/png', size: file.length, text: null },
      { name: 'userhash', filename: null, content_type: null, size: 0, text: '' },
    ],
  );
  assert.equal(e.parts[1].sha256, sha256(file));
  assert.equal(e.parse_error, null);
});

test('URL-encoded fields in order with decoded values', async () => {
  await request('POST', `${sim.settings.image_host_origin}/api/1/upload`, {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'key=k&action=upload&source=ab%2B%2F%3D+c&format=json&empty=',
  });
  const [e] = await sim.log({ route: 'imghost.upload' });
  assert.deepEqual(e.form, [['key', 'k'], ['action', 'upload'], ['source', 'ab+/= c'], ['format', 'json'], ['empty', '']]);
});

test('Expect: 100-continue is answered before the body is sent', async () => {
  const { hostname, port } = new URL(sim.url);
  const socket = net.connect({ host: hostname, port: Number(port) });
  const received = [];
  socket.on('data', (c) => received.push(c));
  await new Promise((r) => socket.once('connect', r));
  socket.write('POST /api/generate/refund HTTP/1.1\r\nHost: sim\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 15\r\n\r\n');
  while (!Buffer.concat(received).toString().includes('100 Continue')) await new Promise((r) => setTimeout(r, 10));
  socket.write('{"task_id":"a"}');
  while (!/HTTP\/1\.1 401/.test(Buffer.concat(received).toString())) await new Promise((r) => setTimeout(r, 10));
  socket.destroy();
  const [e] = await sim.waitFor('generate.refund');
  assert.equal(header(e, 'expect'), '100-continue');
  assert.equal(e.body_text, '{"task_id":"a"}');
});

test('keep-alive reuse shows as one connection id; a client that leaves early is marked', async () => {
  const two = 'GET /api/official-specials HTTP/1.1\r\nHost: sim\r\n\r\n'.repeat(2);
  await rawExchange(sim.url, two, { replies: 2 });
  await request('GET', `${sim.url}/api/official-specials`);
  const [a, b, c] = await sim.log({ route: 'official_specials' });
  assert.equal(a.connection, b.connection);
  assert.notEqual(b.connection, c.connection);
  assert.equal(a.client_aborted, false);

  await sim.script({ route: 'models.capabilities', delay_ms: 5000 });
  await request('GET', `${sim.url}/api/models/capabilities`, { timeoutMs: 100 }).catch(() => {});
  const [left] = await sim.waitFor({ route: 'models.capabilities', done: 1 });
  assert.equal(left.client_aborted, true);
  assert.equal(left.status, null);
});

test('open-request counters show concurrency; waiting for the n-th request; clearing; control calls are not logged', async () => {
  await sim.config({ generation_ms: 60000 });
  const post = () => request('POST', `${sim.url}/api/generate/task`, {
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: { execute: true, input_asset_ids: [], prompt: 'p', backend: 'xais' },
  });
  const pending = [post(), post(), post()];
  assert.equal((await sim.waitFor('generate.sync', 3)).length, 3);
  const during = (await sim.stats())['generate.sync'];
  assert.deepEqual([during.open, during.max_open], [3, 3]);
  await sim.clock({ advance_ms: 60000 });
  assert.deepEqual((await Promise.all(pending)).map((r) => r.status), [200, 200, 200]);
  await sim.waitFor({ route: 'generate.sync', done: 1 }, 3);
  assert.equal((await sim.stats())['generate.sync'].open, 0);

  const timedOut = await request('GET', `${sim.url}/__sim/log?route=generate.sync&count=4&timeout_ms=50`);
  assert.equal(timedOut.status, 408);
  assert.ok((await sim.log()).every((e) => !e.path.startsWith('/__sim')));
  await sim.clearLog();
  assert.deepEqual(await sim.log(), []);
});
