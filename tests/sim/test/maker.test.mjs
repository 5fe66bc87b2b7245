// The maker's server: accounts, quotes, media, the three kinds of generation task, refunds, catalogues,
// recharge orders and CORS, through real HTTP.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, request, readStamp, sha256, sniffImage, DEFAULT_ACCOUNTS } from '../client.mjs';
import { FIXTURES } from '../lib/media.mjs';

let sim;
before(async () => (sim = await startSim()));
after(() => sim.stop());
beforeEach(async () => {
  await sim.reset();
  await sim.config({ generation_ms: 0, order_autopay_ms: null });
});

const DEMO = DEFAULT_ACCOUNTS[0];
const BROKE = DEFAULT_ACCOUNTS[1];

async function api(method, path, { body, token = DEMO.token, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined && !h['Content-Type']) h['Content-Type'] = 'application/json';
  const res = await request(method, `${sim.url}${path}`, { headers: h, body: body ?? null });
  let value = null;
  try {
    value = res.json();
  } catch { /* not JSON */ }
  return { ...res, value };
}

function multipart(fields) {
  const boundary = 'simtestboundary';
  const parts = fields.map(({ name, filename, type, data }) =>
    Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"${filename ? `; filename="${filename}"` : ''}\r\n${type ? `Content-Type: ${type}\r\n` : ''}\r\n`),
      Buffer.isBuffer(data) ? data : Buffer.from(data),
      Buffer.from('\r\n'),
    ]),
  );
  return { body: Buffer.concat([...parts, Buffer.from(`--${boundary}--\r\n`)]), contentType: `multipart/form-data; boundary=${boundary}` };
}

async function upload(data, filename = 'in.png', kind = 'originals', token = DEMO.token) {
  const { body, contentType } = multipart([
    { name: 'kind', data: kind },
    { name: 'file', filename, type: 'image/png', data },
  ]);
  return api('POST', '/api/media/upload', { body, token, headers: { 'Content-Type': contentType } });
}

const credits = async (token = DEMO.token) => (await api('GET', '/api/auth/me', { token })).value.credits;

test('log-in gives a working token; a wrong password is answered in the configured way', async () => {
  const ok = await api('POST', '/api/auth/login', { token: null, body: { username: DEMO.username, password: DEMO.password } });
  assert.equal(ok.status, 200);
  assert.match(ok.value.token, /^simtok-[0-9a-f]{24}$/);
  const me = await api('GET', '/api/auth/me', { token: ok.value.token });
  assert.deepEqual([me.status, me.value.username, me.value.credits], [200, 'demo', 1000]);

  const cases = [
    ['400', 400, (r) => assert.deepEqual(r.value, { detail: '用户名或密码错误' })],
    ['401', 401, (r) => assert.deepEqual(r.value, { detail: '用户名或密码错误' })],
    ['500', 500, (r) => { assert.equal(r.value, null); assert.equal(r.statusText, 'Internal Server Error'); }],
  ];
  for (const [mode, status, check] of cases) {
    await sim.config({ login_failure: mode });
    const bad = await api('POST', '/api/auth/login', { token: null, body: { username: 'demo', password: 'demo-password ' } });
    assert.equal(bad.status, status, mode);
    check(bad);
  }
});

test('a missing, unknown or expired token is refused with 401; logging in again after expiry works', async () => {
  for (const token of [null, 'simtok-nobody']) assert.equal((await api('GET', '/api/auth/me', { token })).status, 401);
  await sim.account({ username: 'demo', token_expired: true });
  const expired = await api('GET', '/api/generate/task/x', {});
  assert.deepEqual([expired.status, expired.value], [401, { detail: '登录已过期，请重新登录' }]);
  const again = await api('POST', '/api/auth/login', { token: null, body: { username: 'demo', password: 'demo-password' } });
  assert.equal((await api('GET', '/api/auth/me', { token: again.value.token })).status, 200);
  assert.equal((await api('GET', '/api/auth/me')).status, 401, 'the old token stays expired');
});

test('quotes price images, official specials and videos by duration (0 included)', async () => {
  const cases = [
    [{ image_count: 3, backend: 'xais', model: null, official_special_id: null, duration: null }, 6],
    [{ image_count: 2, backend: null, model: null, official_special_id: 'marlix_apparel_refine_pro', duration: null }, 10],
    [{ image_count: 1, backend: 'seedance2', model: 'sd2-720p', official_special_id: null, duration: 6 }, 12],
    [{ image_count: 1, backend: 'seedance2', model: 'sd2-720p', official_special_id: null, duration: 0 }, 0],
  ];
  for (const [body, total] of cases) {
    const r = await api('POST', '/api/generate/quote', { body });
    assert.equal(r.value.total_cost, total, JSON.stringify(body));
  }
  assert.equal((await api('POST', '/api/generate/quote', { body: { backend: 'xais' } })).status, 422);
});

test('media upload stores the file and its url serves the same bytes and type', async () => {
  const png = FIXTURES['tiny.png'].make();
  const r = await upload(png, '猫 cat.png');
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.value), ['assetId', 'url']);
  assert.equal(r.value.assetId, 'A1');
  assert.ok(r.value.url.startsWith(sim.origins.files));
  const served = await request('GET', r.value.url);
  assert.equal(sha256(served.body), sha256(png));
  assert.equal(served.headers['content-type'], 'image/png');
  const { body, contentType } = multipart([{ name: 'kind', data: 'originals' }]);
  assert.equal((await api('POST', '/api/media/upload', { body, headers: { 'Content-Type': contentType } })).status, 422);
});

test('billing charges at once, refund gives the credits back once, and too few credits is 402 积分不足', async () => {
  const body = { aspect_ratio: '1:1', backend: 'xais_async', model: 'm', official_special_id: null, official_special_name: null, prompt: 'p' };
  const billed = await api('POST', '/api/generate/task', { body });
  assert.equal(billed.status, 200);
  assert.deepEqual(Object.keys(billed.value), ['task_id', 'credits_cost']);
  assert.equal(billed.value.credits_cost, 2);
  assert.equal(await credits(), 998);
  const refunds = [];
  for (let i = 0; i < 2; i++) refunds.push((await api('POST', '/api/generate/refund', { body: { task_id: billed.value.task_id } })).value.refunded_credits);
  assert.deepEqual(refunds, [2, 0]);
  assert.equal(await credits(), 1000);
  assert.equal((await api('POST', '/api/generate/refund', { body: { task_id: 'task_404' } })).status, 404);
  assert.equal((await api('POST', '/api/generate/refund', { body: { task_id: '' } })).status, 422);

  const poor = await api('POST', '/api/generate/task', { body, token: BROKE.token });
  assert.deepEqual([poor.status, poor.value], [402, { detail: '积分不足' }]);
});

test('synchronous generation returns a result derived from its inputs, in upload order, at the input size', async () => {
  const main = FIXTURES['tiny.png'].make();
  const ref = FIXTURES['tiny.jpg'].make();
  const mask = FIXTURES['alpha.png'].make();
  const ids = [];
  for (const [data, kind] of [[main, 'originals'], [ref, 'originals'], [mask, 'masks']]) ids.push((await upload(data, 'x.png', kind)).value.assetId);
  const body = (prompt, input_asset_ids) => ({ aspect_ratio: '1:1', backend: 'xais', execute: true, input_asset_ids, model: '', moderation: null, prompt, quality: null });

  const r = await api('POST', '/api/generate/task', { body: body('第一', ids) });
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.value), ['task_id', 'status', 'canonical_backend', 'result_url', 'credits_cost']);
  const result = await request('GET', r.value.result_url);
  const read = readStamp(result.body);
  assert.deepEqual([read.format, read.width, read.height], ['png', 4, 3]);
  assert.equal(read.stamp['input-sha256'], sha256(main));
  assert.equal(read.stamp['inputs-sha256'], [main, ref, mask].map(sha256).join(','));
  assert.equal(read.stamp['prompt-sha256'], sha256(Buffer.from('第一')));

  const other = await api('POST', '/api/generate/task', { body: body('第二', ids) });
  const otherBytes = (await request('GET', other.value.result_url)).body;
  assert.notEqual(sha256(otherBytes), sha256(result.body), 'another prompt gives another image');

  await sim.config({ server_result_format: 'jpeg' });
  const textOnly = await api('POST', '/api/generate/task', { body: { ...body('t', []), aspect_ratio: '16:9' } });
  const jpeg = readStamp((await request('GET', textOnly.value.result_url)).body);
  assert.deepEqual([jpeg.format, jpeg.width, jpeg.height, jpeg.stamp['input-sha256']], ['jpeg', 64, 36, 'none']);

  const missing = await api('POST', '/api/generate/task', { body: body('p', ['A99']) });
  assert.deepEqual([missing.status, missing.value], [400, { detail: '素材不存在：A99' }]);
});

test('synchronous generation answers only once its simulated generation time has passed', async () => {
  await sim.config({ generation_ms: 600000 });
  const pending = api('POST', '/api/generate/task', { body: { backend: 'xais', execute: true, input_asset_ids: [], prompt: 'p' } });
  const [entry] = await sim.waitFor('generate.sync');
  assert.equal((await sim.log({ route: 'generate.sync' }))[0].completed_ms, null, 'still generating');
  await sim.clock({ advance_ms: 600000 });
  assert.equal((await pending).status, 200);
  assert.equal(entry.route, 'generate.sync');
});

test('a canvas video task (seedance2, no background) returns an MP4 result', async () => {
  const r = await api('POST', '/api/generate/task', {
    body: { backend: 'seedance2', duration: 5, enable_sound: false, execute: true, input_asset_ids: [], model: 'sd2-720p', prompt: 'v', video_mode: 'text2video' },
  });
  const bytes = (await request('GET', r.value.result_url)).body;
  assert.equal(bytes.toString('latin1', 4, 8), 'ftyp');
  assert.equal(readStamp(bytes).stamp['task-id'], r.value.task_id);
});

test('a page video task goes queued → running → completed by the clock; failed and refunded outcomes', async () => {
  const videoBody = {
    prompt: '海边', aspect_ratio: '16:9', backend: 'seedance2', model: 'sd2-720p-fast', duration: 4, enable_sound: false,
    video_mode: 'text2video', input_asset_ids: [], audio_asset_ids: [], execute: true, background: true,
  };
  const created = await api('POST', '/api/generate/task', { body: videoBody });
  assert.deepEqual(created.value, { task_id: created.value.task_id, status: 'queued', canonical_backend: 'seedance2', result_url: null, credits_cost: 8 });
  const status = async (id = created.value.task_id) => (await api('GET', `/api/generate/task/${encodeURIComponent(id)}?_t=1`)).value;
  await sim.clock({ advance_ms: 2000 });
  assert.equal((await status()).status, 'running');
  await sim.clock({ advance_ms: 10000 });
  const done = await status();
  assert.equal(done.status, 'completed');
  const bytes = (await request('GET', done.result_url)).body;
  assert.equal(sniffImage(bytes).format, null);
  assert.equal(bytes.toString('latin1', 4, 8), 'ftyp');

  await sim.config({ video_outcome: 'failed' });
  const failing = await api('POST', '/api/generate/task', { body: videoBody });
  await sim.clock({ advance_ms: 60000 });
  assert.deepEqual((await status(failing.value.task_id)).error_message, '视频生成失败：内容未通过审核');

  const before = await credits();
  await sim.task(created.value.task_id, { status: 'refunded' });
  assert.equal((await status()).status, 'refunded');
  assert.equal(await credits(), before + 8, 'a refunded task gives its credits back');

  assert.equal((await api('GET', `/api/generate/task/${created.value.task_id}`, { token: BROKE.token })).status, 404, "another user's task");
  assert.equal((await api('GET', '/api/generate/task/a%2Fb%3Fc')).status, 404, 'an encoded id is one segment');
});

test('official specials and model capabilities answer fixed JSON', async () => {
  const specials = await api('GET', '/api/official-specials');
  assert.equal(specials.value.items[0].id, 'marlix_apparel_refine_pro');
  const caps = await api('GET', '/api/models/capabilities');
  assert.ok(caps.value.backends.some((b) => b.backend === 'seedance2'));
});

test('recharge: price with discount, orders pending → paid (credited once) or expired, injected status failures', async () => {
  const price = async (amount) => (await api('POST', '/api/recharge/calculate', { body: { amount } })).value;
  assert.deepEqual(await price(300), { amount: 300, price_yuan: 30, original_price_yuan: 30, discount_rate: 1 });
  assert.deepEqual(await price(1000), { amount: 1000, price_yuan: 85, original_price_yuan: 100, discount_rate: 0.85 });
  for (const amount of [0, -5, 1.5, '300']) assert.equal((await api('POST', '/api/recharge/calculate', { body: { amount } })).status, 422);

  const create = async () => (await api('POST', '/api/recharge/create', { body: { amount: 300 } })).value;
  const status = async (id) => api('GET', `/api/recharge/status/${id}?_t=5`);
  const order = await create();
  assert.equal(order.status, 'pending');
  assert.match(order.qr_code, /^https:\/\/qr\.sim\.invalid\//);
  assert.equal((await status(order.order_id)).value.status, 'pending');
  await sim.order(order.order_id, { status: 'SUCCESS' });
  for (let i = 0; i < 2; i++) assert.equal((await status(order.order_id)).value.status, 'SUCCESS');
  assert.equal(await credits(), 1300);

  const expiring = await create();
  await sim.order(expiring.order_id, { status: 'expired' });
  assert.equal((await status(expiring.order_id)).value.status, 'expired');
  assert.equal(await credits(), 1300);

  const flaky = await create();
  await sim.order(flaky.order_id, { status_failures: 2, list_status: 'success' });
  const statuses = [];
  for (let i = 0; i < 3; i++) statuses.push((await status(flaky.order_id)).status);
  assert.deepEqual(statuses, [500, 500, 200]);
  const list = (await api('GET', '/api/recharge/orders?_t=9')).value.orders;
  assert.deepEqual(list.map((o) => [o.order_id, o.status]), [[flaky.order_id, 'success'], [expiring.order_id, 'expired'], [order.order_id, 'SUCCESS']]);
  await sim.config({ orders_shape: 'array' });
  assert.ok(Array.isArray((await api('GET', '/api/recharge/orders')).value));
  assert.equal((await status('R404')).status, 404);
});

test('a pending order is paid by the clock when auto-pay is on', async () => {
  await sim.config({ order_autopay_ms: 5000 });
  const order = (await api('POST', '/api/recharge/create', { body: { amount: 100 } })).value;
  await sim.clock({ advance_ms: 5000 });
  assert.equal((await api('GET', `/api/recharge/status/${order.order_id}`)).value.status, 'success');
  assert.equal(await credits(), 1100);
});

test('CORS: preflights allow Authorization and Content-Type; every reply, errors included, names the origin', async () => {
  for (const origin of ['null', 'http://localhost:5173']) {
    const pre = await request('OPTIONS', `${sim.url}/api/generate/task`, {
      headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers['access-control-allow-origin'], origin);
    assert.equal(pre.headers['access-control-allow-methods'], 'GET, POST, OPTIONS');
    assert.equal(pre.headers['access-control-allow-headers'], 'Authorization, Content-Type');
    assert.ok(Number(pre.headers['access-control-max-age']) > 0);
    assert.equal(pre.headers.vary, 'Origin');
  }
  await sim.config({ login_failure: '500' });
  await sim.script({ route: 'generate.quote', status: 503, text: 'upstream down' });
  const origin = 'marlix://page';
  const replies = [
    await api('GET', '/api/auth/me', { token: null, headers: { Origin: origin } }),
    await api('POST', '/api/generate/refund', { body: { task_id: '' }, headers: { Origin: origin } }),
    await api('POST', '/api/auth/login', { token: null, body: { username: 'x', password: 'y' }, headers: { Origin: origin } }),
    await api('POST', '/api/generate/quote', { body: { image_count: 1 }, headers: { Origin: origin } }),
    await api('GET', '/api/official-specials', { headers: { Origin: origin } }),
  ];
  assert.deepEqual(replies.map((r) => r.status), [401, 422, 500, 503, 200]);
  for (const r of replies) assert.equal(r.headers['access-control-allow-origin'], origin);
  assert.equal((await api('GET', '/api/auth/me')).headers['access-control-allow-origin'], undefined, 'no Origin, no CORS header');
});
