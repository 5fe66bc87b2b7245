// "ai521" and "dbgoc": submission and polling on their own origins, default and scripted poll replies.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, request, readStamp, sha256 } from '../client.mjs';
import { FIXTURES } from '../lib/media.mjs';

let sim;
before(async () => (sim = await startSim()));
after(() => sim.stop());
beforeEach(() => sim.reset());

const services = () => [
  { name: 'ai521', origin: sim.settings.ai521_api_origin, key: sim.settings.ai521_api_key, idKey: 'id', addressKey: 'video_url' },
  { name: 'dbgoc', origin: sim.settings.dbgoc_api_origin, key: sim.settings.dbgoc_api_key, idKey: 'task_id', addressKey: 'url' },
];
const call = (svc, method, path, body, key = svc.key) =>
  request(method, `${svc.origin}${path}`, { headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' }, body: body ?? null });

test('submit, poll while processing, then completed with the address of a PNG made from image_urls[0]', async () => {
  const png = FIXTURES['tiny.png'].make();
  const { url } = await sim.file({ path: '/h/x/in.png', base64: png.toString('base64'), content_type: 'image/png' });
  for (const svc of services()) {
    const sub = await call(svc, 'POST', '/v1/videos', { aspect_ratio: '1:1', image_urls: [url], model: 'Banana-pro-4k-1-1', prompt: 'p' });
    assert.equal(sub.status, 200);
    const id = sub.json()[svc.idKey];
    assert.ok(id.startsWith(svc.name), id);
    assert.equal(sub.json()[svc.idKey === 'id' ? 'task_id' : 'id'], undefined, 'one id member only');
    const early = (await call(svc, 'GET', `/v1/videos/${id}`)).json();
    assert.equal(early.status, 'processing');
    await sim.clock({ advance_ms: 3000 });
    assert.ok((await call(svc, 'GET', `/v1/videos/${id}`)).json().progress >= 50);
    await sim.clock({ advance_ms: 10000 });
    const done = (await call(svc, 'GET', `/v1/videos/${id}`)).json();
    assert.equal(done.status, 'completed');
    const result = readStamp((await request('GET', done[svc.addressKey])).body);
    assert.deepEqual([result.format, result.width, result.height, result.stamp['input-sha256']], ['png', 4, 3, sha256(png)]);
  }
});

test('wrong key 401, missing prompt 400, unknown task 404, forced failure gives an error object', async () => {
  for (const svc of services()) {
    assert.equal((await call(svc, 'POST', '/v1/videos', { prompt: 'p' }, 'sk-wrong')).status, 401);
    assert.equal((await call(svc, 'POST', '/v1/videos', { model: 'm' })).status, 400);
    assert.equal((await call(svc, 'GET', '/v1/videos/nope')).status, 404);
    const id = (await call(svc, 'POST', '/v1/videos', { prompt: 'p', model: 'm', aspect_ratio: '' })).json()[svc.idKey];
    await sim.task(id, { status: 'failed', error_message: 'content policy' });
    const failed = (await call(svc, 'GET', `/v1/videos/${id}`)).json();
    assert.deepEqual([failed.status, failed.error], ['failed', { code: 'generation_failed', message: 'content policy' }]);
  }
});

test('scripted poll replies for one task are used in order, then the default takes over', async () => {
  const [svc] = services();
  const id = (await call(svc, 'POST', '/v1/videos', { prompt: 'p', model: 'm', aspect_ratio: '1:1' })).json().id;
  await sim.script([
    { route: 'ai521.poll', task_id: id, json: { status: 'processing', progress: 40 } },
    { route: 'ai521.poll', task_id: id, json: { status: 'Completed', progress: 100 } },
    { route: 'ai521.poll', task_id: id, json: { status: 'completed', video_url: 'https://x.invalid/a\\u0026b' } },
    { route: 'ai521.poll', task_id: 'other', status: 500 },
  ]);
  const replies = [];
  for (let i = 0; i < 4; i++) replies.push((await call(svc, 'GET', `/v1/videos/${id}`)).json());
  assert.deepEqual(replies.slice(0, 3).map((r) => r.status), ['processing', 'Completed', 'completed']);
  assert.equal(replies[2].video_url, 'https://x.invalid/a\\u0026b');
  assert.equal(replies[3].status, 'processing');
});
