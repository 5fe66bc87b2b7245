// The three public image hosts: ToAPIs (multipart, bearer key), the keyed host (form with a Base64 source)
// and the anonymous file host (multipart, plain-text address). Every stored upload is served again by the
// file host, so later requests that name its address get the same bytes.
import { json, text } from './respond.mjs';
import { parseMultipart } from './multipart.mjs';
import { parseUrlEncoded } from './form.mjs';
import { sniffImage } from './image_info.mjs';
import { nextId, origin } from './sim.mjs';

const EXT = { png: 'png', jpeg: 'jpg', webp: 'webp', gif: 'gif' };

function storeUpload(sim, bytes, filename, contentType) {
  const id = nextId(sim, 'upload', 'u');
  const name = filename || `${id}.${EXT[sniffImage(bytes).format] ?? 'bin'}`;
  const path = `/h/${id}/${encodeURIComponent(name)}`;
  sim.blobs.set(path, { bytes, contentType: contentType ?? 'application/octet-stream' });
  return { id, path, name };
}

// ToAPIs and the keyed host may hand out https addresses; they point at the same host and path.
function hostAddress(sim, path) {
  const base = origin(sim, 'files');
  return sim.config.host_address_scheme === 'https' ? `${base.replace(/^http:/, 'https:')}${path}` : `${base}${path}`;
}

function toapisUpload(ctx) {
  const { sim } = ctx;
  if (ctx.header('authorization') !== `Bearer ${sim.config.keys.toapis}`) {
    return json(401, { success: false, message: 'Invalid API key' });
  }
  const { parts } = parseMultipart(ctx.body, ctx.header('content-type'));
  const file = parts.find((p) => p.name === 'file' && p.filename !== null);
  if (!file) return json(400, { success: false, message: 'No file provided' });
  const stored = storeUpload(sim, file.bytes, file.filename, file.contentType);
  return json(200, {
    success: true,
    data: { url: hostAddress(sim, stored.path), filename: stored.name, size: file.bytes.length, content_type: file.contentType },
  });
}

const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function imghostUpload(ctx) {
  const { sim } = ctx;
  const fields = new Map(parseUrlEncoded(ctx.body.toString('latin1')));
  const fail = (status, message, code) => json(status, { status_code: status, error: { message, code }, status_txt: status === 400 ? 'Bad Request' : 'Error' });
  if (fields.get('key') !== sim.config.keys.imghost) return fail(400, 'Invalid API key', 100);
  if (fields.get('action') !== 'upload') return fail(400, 'Invalid action', 101);
  const source = fields.get('source') ?? '';
  if (!source || !STRICT_BASE64.test(source)) return fail(400, 'Invalid source: not Base64', 310);
  const bytes = Buffer.from(source, 'base64');
  const info = sniffImage(bytes);
  if (!info.format) return fail(400, 'Invalid source: not an image', 311);
  const stored = storeUpload(sim, bytes, null, `image/${info.format}`);
  const url = hostAddress(sim, stored.path);
  const image = {
    name: stored.name.replace(/\.[^.]+$/, ''),
    extension: EXT[info.format],
    width: info.width,
    height: info.height,
    size: bytes.length,
    mime: `image/${info.format}`,
    url,
    display_url: url,
  };
  return json(200, { status_code: 200, success: { message: 'image uploaded', code: 200 }, image, status_txt: 'OK' });
}

function anonUpload(ctx) {
  const { sim } = ctx;
  const { parts } = parseMultipart(ctx.body, ctx.header('content-type'));
  const field = (name) => parts.find((p) => p.name === name && p.filename === null)?.bytes.toString('utf8');
  if (field('reqtype') !== 'fileupload') return text(400, 'Invalid request type');
  const file = parts.find((p) => p.name === 'fileToUpload' && p.filename !== null);
  if (!file) return text(400, 'No file uploaded');
  const id = nextId(sim, 'upload', 'u');
  const ext = /\.[A-Za-z0-9]{1,8}$/.exec(file.filename ?? '')?.[0] ?? '';
  const path = `/f/${id}${ext.toLowerCase()}`;
  sim.blobs.set(path, { bytes: file.bytes, contentType: file.contentType ?? 'application/octet-stream' });
  // The address must read "https://" to be accepted; it names this host, which also serves it over http.
  return text(200, `https://${ctx.sim.listeners.anonhost.host}:${ctx.sim.listeners.anonhost.port}${path}`);
}

export const toapisRoutes = [{ method: 'POST', path: '/v1/uploads/images', id: 'toapis.upload', handler: toapisUpload }];
export const imghostRoutes = [{ method: 'POST', path: '/api/1/upload', id: 'imghost.upload', handler: imghostUpload }];
export const anonhostRoutes = [{ method: 'POST', path: '/user/api.php', id: 'anonhost.upload', handler: anonUpload }];
