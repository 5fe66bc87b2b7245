// "xais": submission, the event stream (default pacing and scripted connections) and the address request.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, request, readStamp, sha256, header } from '../client.mjs';
import { FIXTURES } from '../lib/media.mjs';
import { openStream, dataLines } from '../support/stream.mjs';

let sim;
let auth;
before(async () => {
  sim = await startSim();
  auth = { Authorization: `Bearer ${sim.settings.xais_service_key}` };
});
after(() => sim.stop());
beforeEach(() => sim.reset());

async function submit(body, headers = auth) {
  return request('POST', `${sim.settings.xais_submit_origin}/xais/workerTaskStart`, {
    headers: { ...headers, 'Content-Type': 'application/json', 'x-request-id': 'Ab3dE5gH9jK' },
    body,
  });
}
const waitUrl = (id) => `${sim.settings.xais_wait_origin}/xais/workerTaskWait?id=${id}`;

async function readAll(stream) {
  const chunks = [];
  for (let c; (c = await stream.read()); ) chunks.push(c);
  return Buffer.concat(chunks);
}

// Puts a known image on the file host and gives its address, as an image host would.
async function hostedInput() {
  const png = FIXTURES['tiny.png'].make();
  const { url } = await sim.file({ path: '/h/manual/in.png', base64: png.toString('base64'), content_type: 'image/png' });
  return { png, url };
}

test('submission, default stream with progress then the key, and the address of a JPEG made from the ref', async () => {
  const { png, url } = await hostedInput();
  const prompt = '一只猫\n长宽比:1:1';
  const r = await submit({ custom_field: { input: 'REF', outputFormat: 'image/jpeg' }, model: 'Nano_Banana_Pro_4K_0', prompt, ratio: '1:1', ref: [url] });
  assert.equal(r.status, 200);
  const id = r.json().data.id;
  const stream = await openStream(waitUrl(id), { ...auth, 'x-request-id': 'Ab3dE5gH9jK' });
  assert.equal(stream.status, 200);
  assert.match(stream.headers['content-type'], /^text\/event-stream/);
  const firstChunk = await stream.read();
  await sim.clock({ speed: 20 }); // the rest of the task's 4 simulated seconds pass twenty times faster
  const events = dataLines(Buffer.concat([firstChunk, await readAll(stream)]).toString('utf8'));
  const progress = events.filter((e) => e.status === 'running').map((e) => e.progress);
  assert.ok(progress.length >= 1 && progress.every((p, i) => p >= 1 && p <= 99 && (i === 0 || p >= progress[i - 1])), JSON.stringify(progress));
  const key = events.at(-1).result[0];

  const att = await request('GET', `${sim.settings.xais_wait_origin}/xais/attUrls?att=${key}`, { headers: auth });
  assert.equal(att.status, 200);
  const image = readStamp((await request('GET', att.json().raw)).body);
  assert.deepEqual([image.format, image.width, image.height], ['jpeg', 4, 3]);
  assert.equal(image.stamp['input-sha256'], sha256(png));
  assert.equal(image.stamp['prompt-sha256'], sha256(Buffer.from(prompt)));

  const [logged] = await sim.log({ route: 'xais.start' });
  assert.equal(header(logged, 'x-request-id'), 'Ab3dE5gH9jK');
});

test('key, body and task checks; attachment not found; a failed task ends its stream with an error event', async () => {
  assert.equal((await submit({ prompt: 'p' }, { Authorization: 'Bearer xs-wrong' })).status, 401);
  assert.equal((await submit({ model: 'm' })).status, 400);
  assert.equal((await request('GET', waitUrl('xt999'), { headers: auth })).status, 404);
  assert.equal((await request('GET', waitUrl('xt999'))).status, 401);
  assert.equal((await request('GET', `${sim.settings.xais_wait_origin}/xais/attUrls?att=`, { headers: auth })).status, 404);

  const id = (await submit({ custom_field: { outputFormat: 'image/jpeg' }, model: 'm', prompt: 'p', ratio: '' })).json().data.id;
  await sim.task(id, { status: 'failed', error_message: 'insufficient credits' });
  const events = dataLines((await readAll(await openStream(waitUrl(id), auth))).toString('utf8'));
  assert.deepEqual(events, [{ error: 'insufficient credits' }]);
});

test('a stream connection may end cleanly without the key (xais_stream_max_ms); the next one continues', async () => {
  await sim.config({ xais_stream_max_ms: 1500, xais_task_ms: 4000 });
  const id = (await submit({ custom_field: { outputFormat: 'image/jpeg' }, model: 'm', prompt: 'p', ratio: '' })).json().data.id;
  const first = await openStream(waitUrl(id), auth);
  const opening = await first.read();
  await sim.clock({ advance_ms: 1500 });
  const events = dataLines(Buffer.concat([opening, await readAll(first)]).toString('utf8'));
  assert.equal((await first.ended).error, null, 'a clean end');
  assert.ok(events.length > 0 && events.every((e) => e.result === undefined), JSON.stringify(events));
  await sim.clock({ advance_ms: 3000 });
  const second = dataLines((await readAll(await openStream(waitUrl(id), auth))).toString('utf8'));
  assert.equal(second.at(-1).result[0], `att-${id}`);
});

test('scripted connections per task: exact bytes (split characters, CRLF, comments, [DONE]) then reset; then silence', async () => {
  const id = (await submit({ custom_field: { outputFormat: 'image/jpeg' }, model: 'm', prompt: 'p', ratio: '' })).json().data.id;
  const yu = Buffer.from('余', 'utf8');
  const pieces = [
    Buffer.from(': keep-alive\r\nevent: progress\r\nid: 7\r\n'),
    Buffer.from('data: {"progress":5}\r\n\r\ndata:x\n'),
    Buffer.concat([Buffer.from('data: {"error":"'), yu.subarray(0, 1)]),
    Buffer.concat([yu.subarray(1), Buffer.from('额"}\n')]),
    Buffer.from('data: [DONE]\ndata: {"result":["late"]}\n'),
  ];
  await sim.script([
    { route: 'xais.wait', task_id: id, chunks: pieces.map((p, i) => ({ delay_ms: i ? 20 : 0, base64: p.toString('base64') })), end: 'reset' },
    { route: 'xais.wait', task_id: id, chunks: [], end: 'hold' },
    { route: 'xais.wait', task_id: 'another-task', preset: 'balance_exhausted' },
  ]);
  const first = await openStream(waitUrl(id), auth);
  const received = [];
  for (let c; (c = await first.read()); ) received.push(c);
  assert.equal(Buffer.concat(received).toString('hex'), Buffer.concat(pieces).toString('hex'));
  assert.equal((await first.ended).error, 'ECONNRESET');

  const silent = await openStream(waitUrl(id), auth);
  assert.equal(silent.status, 200);
  await sim.waitFor({ route: 'xais.wait' }, 2);
  silent.close();
  const [, held] = await sim.waitFor({ route: 'xais.wait', done: 1 }, 2);
  assert.equal(held.client_aborted, true, 'the client went away from the silent stream');
  assert.equal(held.fault, 'stream_hold');

  // The third connection of this task falls back to the default stream.
  await sim.task(id, { status: 'completed' });
  assert.equal(dataLines((await readAll(await openStream(waitUrl(id), auth))).toString('utf8')).at(-1).result[0], `att-${id}`);
});

test('balance exhausted on the stream is an error event naming 余额', async () => {
  const id = (await submit({ custom_field: { outputFormat: 'image/jpeg' }, model: 'm', prompt: 'p', ratio: '' })).json().data.id;
  await sim.script({ route: 'xais.wait', preset: 'balance_exhausted' });
  const events = dataLines((await readAll(await openStream(waitUrl(id), auth))).toString('utf8'));
  assert.match(events[0].error, /余额/);
});
