// The three image hosts: request forms, accepted replies, key checks, and that what they store is served.
import test, { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSim, request, sha256 } from '../client.mjs';
import { FIXTURES } from '../lib/media.mjs';

let sim;
before(async () => (sim = await startSim()));
after(() => sim.stop());
beforeEach(() => sim.reset());

function multipart(fields) {
  const boundary = '----hostsboundary';
  const chunks = fields.flatMap(({ name, filename, type, data }) => [
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"${filename !== undefined ? `; filename="${filename}"` : ''}\r\n${type ? `Content-Type: ${type}\r\n` : ''}\r\n`),
    Buffer.from(data),
    Buffer.from('\r\n'),
  ]);
  return { body: Buffer.concat([...chunks, Buffer.from(`--${boundary}--\r\n`)]), type: `multipart/form-data; boundary=${boundary}` };
}

// Form encoding as the core writes it: everything but A-Z a-z 0-9 - . _ * escaped, space as "+".
const formEncode = (s) => encodeURIComponent(s).replace(/[!'()~]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`).replace(/%20/g, '+');

test('ToAPIs: bearer key and one file part give {success: true, data.url}; the address serves the bytes', async () => {
  const jpg = FIXTURES['tiny.jpg'].make();
  const { body, type } = multipart([{ name: 'file', filename: 'abcdefgh.jpg', type: 'image/jpeg', data: jpg }]);
  const url = `${sim.origins.toapis}/v1/uploads/images`;
  const ok = await request('POST', url, { headers: { Authorization: `Bearer ${sim.settings.toapis_api_key}`, 'Content-Type': type }, body });
  assert.equal(ok.status, 200);
  const reply = ok.json();
  assert.equal(reply.success, true);
  assert.equal(typeof reply.data.url, 'string');
  assert.equal(sha256((await request('GET', reply.data.url)).body), sha256(jpg));

  const wrongKey = await request('POST', url, { headers: { Authorization: 'Bearer sk-nope', 'Content-Type': type }, body });
  assert.deepEqual([wrongKey.status, wrongKey.json().success], [401, false]);
  const noFile = multipart([{ name: 'other', data: 'x' }]);
  const missing = await request('POST', url, { headers: { Authorization: `Bearer ${sim.settings.toapis_api_key}`, 'Content-Type': noFile.type }, body: noFile.body });
  assert.equal(missing.status, 400);
});

test('keyed host: form fields with a Base64 source ("+", "/", "=" escaped) decode to the same bytes', async () => {
  // Bytes chosen so that their Base64 holds "+", "/" and "=" padding.
  const base = FIXTURES['tiny.png'].make();
  const align = Buffer.alloc((3 - (base.length % 3)) % 3);
  const png = Buffer.concat([base, align, Buffer.from([0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff, 0x01])]);
  const b64 = png.toString('base64');
  assert.match(b64, /\+/);
  assert.match(b64, /\//);
  assert.match(b64, /=$/);
  const post = (fields) =>
    request('POST', `${sim.origins.imghost}/api/1/upload`, {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: fields.map(([k, v]) => `${formEncode(k)}=${formEncode(v)}`).join('&'),
    });
  const ok = await post([['key', sim.settings.image_host_api_key], ['action', 'upload'], ['source', b64], ['format', 'json']]);
  assert.equal(ok.status, 200);
  const { image } = ok.json();
  assert.equal(image.url, image.display_url);
  assert.equal(sha256((await request('GET', image.url)).body), sha256(png));

  const cases = [
    [[['key', 'f'.repeat(32)], ['action', 'upload'], ['source', b64], ['format', 'json']], 'Invalid API key'],
    [[['key', sim.settings.image_host_api_key], ['action', 'upload'], ['source', b64.replace(/\+/g, '-')], ['format', 'json']], 'Invalid source: not Base64'],
    [[['key', sim.settings.image_host_api_key], ['action', 'upload'], ['source', `${b64.slice(0, 8)}\n${b64.slice(8)}`], ['format', 'json']], 'Invalid source: not Base64'],
    [[['key', sim.settings.image_host_api_key], ['action', 'upload'], ['source', Buffer.from('plain text').toString('base64')], ['format', 'json']], 'Invalid source: not an image'],
  ];
  for (const [fields, message] of cases) {
    const bad = await post(fields);
    assert.deepEqual([bad.status, bad.json().error.message], [400, message]);
  }
});

test('anonymous host: reqtype, userhash, fileToUpload give a plain "https://" address on its own host', async () => {
  const webp = FIXTURES['tiny.webp'].make();
  const form = multipart([
    { name: 'reqtype', data: 'fileupload' },
    { name: 'userhash', data: '' },
    { name: 'fileToUpload', filename: 'qwertyui.webp', type: 'image/webp', data: webp },
  ]);
  const res = await request('POST', `${sim.origins.anonhost}/user/api.php`, { headers: { 'Content-Type': form.type }, body: form.body });
  assert.equal(res.status, 200);
  const address = res.text();
  const { host } = new URL(sim.origins.anonhost);
  assert.ok(address.startsWith(`https://${host}/f/`), address);
  // Served again over plain http on the same host and path.
  assert.equal(sha256((await request('GET', address.replace(/^https:/, 'http:'))).body), sha256(webp));

  const noType = multipart([{ name: 'fileToUpload', filename: 'a.png', data: 'x' }]);
  const bad = await request('POST', `${sim.origins.anonhost}/user/api.php`, { headers: { 'Content-Type': noType.type }, body: noType.body });
  assert.deepEqual([bad.status, bad.text()], [400, 'Invalid request type']);
});

test('the keyed and anonymous hosts have host names of their own; https addresses on request', async () => {
  assert.equal(new URL(sim.settings.image_host_origin).hostname, '127.0.0.2');
  assert.equal(new URL(sim.settings.file_host_origin).hostname, '127.0.0.3');
  await sim.config({ host_address_scheme: 'https' });
  const { body, type } = multipart([{ name: 'file', filename: 'a.png', type: 'image/png', data: FIXTURES['tiny.png'].make() }]);
  const res = await request('POST', `${sim.origins.toapis}/v1/uploads/images`, {
    headers: { Authorization: `Bearer ${sim.settings.toapis_api_key}`, 'Content-Type': type },
    body,
  });
  assert.match(res.json().data.url, /^https:\/\/127\.0\.0\.1:\d+\/h\//);
});
