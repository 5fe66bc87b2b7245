// Scripted faults, seen on the wire: statuses, phrases, headers, bodies, resets, short bodies, hangs,
// listener modes; and how scripts are matched and used up.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startSim, request, DEFAULT_ACCOUNTS } from '../client.mjs';
import { rawExchange, headerOf, dechunk } from '../support/raw_http.mjs';

let sim;
before(async () => (sim = await startSim()));
after(() => sim.stop());
beforeEach(() => sim.reset());

const GET_SPECIALS = 'GET /api/official-specials HTTP/1.1\r\nHost: sim\r\n\r\n';
const contentLength = (r) => Number(headerOf(r.head, 'content-length'));

test('status, phrase, header and body scripts arrive as scripted', async () => {
  const normal = await rawExchange(sim.url, GET_SPECIALS);
  const cases = [
    ['a code without a phrase', { status: 599, text: 'x' }, (r) => assert.deepEqual([r.head.status, r.head.reason], [599, 'unknown'])],
    ['a scripted phrase, HTML body', { status: 503, reason: 'Slow Down', body: '<html>busy</html>' }, (r) => {
      assert.deepEqual([r.head.status, r.head.reason, r.body.toString()], [503, 'Slow Down', '<html>busy</html>']);
    }],
    ['201 keeps the route body', { status: 201 }, (r) => assert.deepEqual([r.head.status, r.body.toString()], [201, normal.body.toString()])],
    ['204 has no body', { status: 204 }, (r) => assert.deepEqual([r.head.status, r.body.length, headerOf(r.head, 'content-length')], [204, 0, undefined])],
    ['3xx with a location', { status: 302, headers: { Location: '/elsewhere' } }, (r) => assert.equal(headerOf(r.head, 'location'), '/elsewhere')],
    ['429', { status: 429, json: { detail: 'too many' } }, (r) => assert.equal(r.head.status, 429)],
    ['content-type absent', { headers: { 'content-type': null } }, (r) => assert.equal(headerOf(r.head, 'content-type'), undefined)],
    ['content-type empty', { headers: { 'Content-Type': '' } }, (r) => assert.equal(headerOf(r.head, 'content-type'), '')],
    ['content-type upper case with parameters', { headers: { 'Content-Type': 'APPLICATION/JSON; Charset=UTF-8' } }, (r) => {
      assert.equal(headerOf(r.head, 'content-type'), 'APPLICATION/JSON; Charset=UTF-8');
    }],
    ['a byte outside 0x20-0x7E in a header', { headers: { 'Content-Type': 'image/p\u00e9ng' } }, (r) => {
      assert.ok(r.bytes.includes(Buffer.from([0x2f, 0x70, 0xe9, 0x6e, 0x67])));
    }],
    ['arbitrary bytes', { base64: Buffer.from([0xff, 0xfe, 0xe4, 0xbd]).toString('base64') }, (r) => assert.equal(r.body.toString('hex'), 'fffee4bd')],
    ['duplicate members pass unchanged', { json: undefined, text: '{"task_id":"a","task_id":"b"}' }, (r) => assert.equal(r.body.toString(), '{"task_id":"a","task_id":"b"}')],
  ];
  for (const [name, script, check] of cases) {
    await sim.script({ route: 'official_specials', ...script });
    const r = await rawExchange(sim.url, GET_SPECIALS);
    assert.ok(r.head, `${name}: no reply head`);
    check(r);
  }
});

test('cut replies: resets, short bodies, missing final chunk, stalls and hangs', async () => {
  const cases = [
    ['reset_before', (r) => assert.deepEqual([r.reset, r.bytes.length], [true, 0])],
    ['reset_after_headers', (r) => { assert.ok(r.reset && r.head); assert.equal(r.body.length, 0); }],
    ['reset_mid_body', (r) => { assert.ok(r.reset && r.head); assert.ok(r.body.length > 0 && r.body.length < contentLength(r)); }],
    ['truncate', (r) => { assert.ok(r.closed && !r.reset); assert.equal(contentLength(r), r.body.length + 16); }],
    ['chunked_no_end', (r) => {
      assert.ok(r.closed && !r.reset);
      assert.equal(headerOf(r.head, 'transfer-encoding'), 'chunked');
      const { data, complete } = dechunk(r.body);
      assert.equal(complete, false);
      assert.ok(data.length > 0);
    }],
    ['stall_body', (r) => { assert.ok(r.idle && r.head); assert.equal(r.body.length, 0); }, { quietMs: 300, quietFrom: 'bytes' }],
    ['hang_no_answer', (r) => assert.deepEqual([r.idle, r.bytes.length], [true, 0]), { quietMs: 300 }],
  ];
  for (const [fault, check, silence] of cases) {
    await sim.script({ route: 'official_specials', fault });
    const r = await rawExchange(sim.url, GET_SPECIALS, silence);
    check(r);
    const [entry] = await sim.log({ route: 'official_specials' });
    assert.equal(entry.fault, fault);
    await sim.clearLog();
  }
});

test('hang_no_read leaves the body unread; delay_ms holds the status line back at least that long', async () => {
  await sim.script({ route: 'media.upload', fault: 'hang_no_read' });
  const head = 'POST /api/media/upload HTTP/1.1\r\nHost: sim\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n';
  const r = await rawExchange(sim.url, head + 'x'.repeat(10), { quietMs: 300 });
  assert.deepEqual([r.idle, r.bytes.length], [true, 0]);
  const [entry] = await sim.log({ route: 'media.upload' });
  assert.deepEqual([entry.fault, entry.body_complete], ['hang_no_read', false]);

  await sim.script({ route: 'official_specials', delay_ms: 250 });
  assert.equal((await request('GET', `${sim.url}/api/official-specials`)).status, 200);
  const [delayed] = await sim.log({ route: 'official_specials' });
  assert.ok(delayed.completed_ms - delayed.arrived_ms >= 250);
});

test('scripts are used in order: N times, until cleared, only for a task id or a path; then the route answers itself', async () => {
  const specials = async () => (await request('GET', `${sim.url}/api/official-specials`)).status;
  await sim.script([{ route: 'official_specials', status: 500, times: 2 }, { route: 'official_specials', status: 502 }]);
  assert.deepEqual([await specials(), await specials(), await specials(), await specials()], [500, 500, 502, 200]);

  const [id] = await sim.script({ route: 'official_specials', status: 503, times: null });
  assert.deepEqual([await specials(), await specials()], [503, 503]);
  await sim.control('DELETE', `/__sim/scenarios/${id}`);
  assert.equal(await specials(), 200);

  await sim.file({ path: '/m/a.png', fixture: 'tiny.png' });
  await sim.file({ path: '/m/b.png', fixture: 'tiny.png' });
  await sim.script({ route: 'files.get', path: '/m/b*', status: 404, text: 'gone' });
  const files = sim.origins.files;
  assert.deepEqual([(await request('GET', `${files}/m/a.png`)).status, (await request('GET', `${files}/m/b.png`)).status], [200, 404]);

  const rejected = await request('POST', `${sim.url}/__sim/scenarios`, { body: { route: 'x', fault: 'explode' } });
  assert.equal(rejected.status, 400);
});

test('route kinds: a billing-only script leaves synchronous generation alone; patch and omit change the real reply', async () => {
  const token = DEFAULT_ACCOUNTS[0].token;
  const post = (body) => request('POST', `${sim.url}/api/generate/task`, { headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body });
  await sim.config({ generation_ms: 0 });
  await sim.script({ route: 'generate.billing', patch: { credits_cost: '5' }, omit: ['task_id'] });
  const sync = await post({ execute: true, input_asset_ids: [], prompt: 'p', backend: 'xais' });
  assert.equal(typeof sync.json().credits_cost, 'number');
  const billed = await post({ aspect_ratio: '', backend: 'xais_async', model: '', official_special_id: null, official_special_name: null, prompt: 'p' });
  assert.deepEqual(billed.json(), { credits_cost: '5' });
});

test('presets: balance exhausted and token expired in each service\'s own words', async () => {
  await sim.script([
    { route: 'generate.task', preset: 'balance_exhausted' },
    { route: 'auth.me', preset: 'token_expired' },
    { route: 'xais.start', preset: 'token_expired' },
    { route: 'ai521.submit', preset: 'balance_exhausted' },
  ]);
  const token = { Authorization: `Bearer ${DEFAULT_ACCOUNTS[0].token}` };
  const gen = await request('POST', `${sim.url}/api/generate/task`, { headers: token, body: { prompt: 'p' } });
  assert.deepEqual([gen.status, gen.json()], [402, { detail: '积分不足' }]);
  assert.equal((await request('GET', `${sim.url}/api/auth/me`, { headers: token })).status, 401);
  assert.equal((await request('POST', `${sim.settings.xais_submit_origin}/xais/workerTaskStart`, { body: {} })).status, 401);
  const quota = await request('POST', `${sim.settings.ai521_api_origin}/v1/videos`, { body: {} });
  assert.deepEqual([quota.status, quota.json().error.code], [402, 'insufficient_quota']);
});

function connect(origin) {
  const { hostname, port } = new URL(origin);
  return new Promise((resolve) => {
    const s = net.connect({ host: hostname, port: Number(port) });
    s.once('connect', () => resolve({ ok: true, socket: s }));
    s.once('error', (e) => resolve({ ok: false, code: e.code }));
  });
}

test('listeners can refuse connections or accept them and never speak; a closed port is handed out', async () => {
  const origin = sim.settings.dbgoc_api_origin;
  await sim.listener('dbgoc', 'refuse');
  assert.deepEqual(await connect(origin), { ok: false, code: 'ECONNREFUSED' });
  await sim.listener('dbgoc', 'silent');
  const silent = await rawExchange(origin, 'GET /v1/videos/x HTTP/1.1\r\nHost: x\r\n\r\n', { quietMs: 300 });
  assert.deepEqual([silent.idle, silent.bytes.length], [true, 0]);
  await sim.listener('dbgoc', 'open');
  assert.equal((await request('GET', `${origin}/v1/videos/x`)).status, 401);

  const { port } = await sim.control('GET', '/__sim/closed-port');
  assert.deepEqual(await connect(`http://127.0.0.1:${port}`), { ok: false, code: 'ECONNREFUSED' });

  // A reset reopens every listener.
  await sim.listener('dbgoc', 'refuse');
  await sim.reset();
  const again = await connect(origin);
  assert.equal(again.ok, true);
  again.socket.destroy();
});
