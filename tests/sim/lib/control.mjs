// The control API under /__sim/: scripts, accounts, configuration, clock, tasks, orders, files,
// listener modes and the request log. Control calls are not themselves logged.
import net from 'node:net';
import { validateScenario } from './scenarios.mjs';
import { settleOrder } from './maker_routes.mjs';
import { taskState } from './tasks.mjs';
import { FIXTURES } from './media.mjs';

const MERGED_ONE_LEVEL = new Set(['pricing', 'keys']);

function send(res, status, value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, 'Access-Control-Allow-Origin': '*' });
  res.end(body);
}

function sendBytes(res, bytes, contentType) {
  res.writeHead(200, { 'Content-Type': contentType ?? 'application/octet-stream', 'Content-Length': bytes.length });
  res.end(bytes);
}

function readJsonBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const textBody = Buffer.concat(chunks).toString('utf8');
      if (!textBody.trim()) return resolve({ value: {} });
      try {
        resolve({ value: JSON.parse(textBody) });
      } catch (e) {
        resolve({ error: e.message });
      }
    });
  });
}

export function settingsOf(sim) {
  const o = (role) => sim.listeners[role].origin;
  const k = sim.config.keys;
  return {
    cloud_server: o('server'),
    xais_submit_origin: o('xais_submit'),
    xais_wait_origin: o('xais_wait'),
    xais_service_key: k.xais,
    ai521_api_origin: o('ai521'),
    ai521_api_key: k.ai521,
    dbgoc_api_origin: o('dbgoc'),
    dbgoc_api_key: k.dbgoc,
    toapis_origin: o('toapis'),
    toapis_api_key: k.toapis,
    image_host_origin: o('imghost'),
    image_host_api_key: k.imghost,
    file_host_origin: o('anonhost'),
  };
}

function publicTask(sim, t) {
  const { body, inputs, forced, ...rest } = t;
  return { ...rest, forced, state: taskState(sim, t), request: body ?? null, input_count: inputs.length };
}

function closedPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function fileBlob(value) {
  if (value.fixture !== undefined) {
    if (!Object.hasOwn(FIXTURES, value.fixture)) return { error: `unknown fixture ${value.fixture}` };
    return { bytes: FIXTURES[value.fixture].make(), contentType: FIXTURES[value.fixture].contentType };
  }
  if (value.base64 !== undefined) return { bytes: Buffer.from(value.base64, 'base64') };
  if (value.json !== undefined) return { bytes: Buffer.from(JSON.stringify(value.json), 'utf8'), contentType: 'application/json' };
  if (value.text !== undefined) return { bytes: Buffer.from(value.text, 'utf8'), contentType: 'text/plain; charset=utf-8' };
  return { error: 'give one of text, base64, json, fixture' };
}

export function makeControl(sim) {
  const routes = [
    ['GET', /^\/__sim\/health$/, () => [200, { ok: true }]],
    ['GET', /^\/__sim\/origins$/, () => [200, { ...Object.fromEntries(Object.entries(sim.listeners).map(([r, l]) => [r, l.origin])), settings: settingsOf(sim) }]],
    ['POST', /^\/__sim\/reset$/, async () => { await sim.reset(); return [200, { ok: true }]; }],

    ['GET', /^\/__sim\/scenarios$/, () => [200, sim.scenarios.list()]],
    ['POST', /^\/__sim\/scenarios$/, (_, value) => {
      const list = Array.isArray(value) ? value : [value];
      for (const s of list) {
        const problem = validateScenario(s);
        if (problem) return [400, { error: problem, scenario: s }];
      }
      return [200, { ids: list.map((s) => sim.scenarios.add(s)) }];
    }],
    ['DELETE', /^\/__sim\/scenarios$/, () => { sim.scenarios.clear(); return [200, { ok: true }]; }],
    ['DELETE', /^\/__sim\/scenarios\/(\d+)$/, (m) => { sim.scenarios.remove(Number(m[1])); return [200, { ok: true }]; }],

    ['GET', /^\/__sim\/log$/, async (_, __, query) => {
      const filter = Object.fromEntries(['route', 'role', 'method', 'path'].filter((k) => query.has(k)).map((k) => [k, query.get(k)]));
      if (query.has('since')) filter.since = Number(query.get('since'));
      if (query.get('done') === '1') filter.done = true;
      if (!query.has('count')) return [200, sim.log.query(filter)];
      const found = await sim.log.wait(filter, Number(query.get('count')), Number(query.get('timeout_ms') ?? 10000));
      return found ? [200, found] : [408, { error: 'timed out waiting for requests', filter, have: sim.log.query(filter).length }];
    }],
    ['DELETE', /^\/__sim\/log$/, () => { sim.log.clear(); return [200, { ok: true }]; }],
    ['GET', /^\/__sim\/log\/(\d+)$/, (m) => { const e = sim.log.get(Number(m[1])); return e ? [200, e] : [404, { error: 'no such entry' }]; }],
    ['GET', /^\/__sim\/log\/(\d+)\/body$/, (m, _, __, res) => {
      const e = sim.log.get(Number(m[1]));
      if (!e?.rawBody) return [404, { error: 'no body recorded' }];
      sendBytes(res, e.rawBody);
      return null;
    }],
    ['GET', /^\/__sim\/stats$/, () => [200, sim.log.stats()]],

    ['GET', /^\/__sim\/accounts$/, () => [200, sim.accounts.list()]],
    ['POST', /^\/__sim\/accounts$/, (_, value) => {
      if (typeof value.username !== 'string' || !value.username) return [400, { error: '"username" is required' }];
      const { username, password, credits, token, token_expired } = value;
      sim.accounts.upsert({ username, password, credits, token, token_expired });
      return [200, sim.accounts.list().find((u) => u.username === username)];
    }],

    ['GET', /^\/__sim\/config$/, () => [200, sim.config]],
    ['POST', /^\/__sim\/config$/, (_, value) => {
      for (const [key, v] of Object.entries(value)) {
        if (!(key in sim.config)) return [400, { error: `unknown config key ${key}` }];
        sim.config[key] = MERGED_ONE_LEVEL.has(key) ? { ...sim.config[key], ...v } : v;
      }
      return [200, sim.config];
    }],

    ['GET', /^\/__sim\/clock$/, () => [200, { now_ms: sim.clock.now(), speed: sim.clock.speed }]],
    ['POST', /^\/__sim\/clock$/, (_, value) => {
      try {
        if (value.speed !== undefined) sim.clock.setSpeed(value.speed);
        if (value.advance_ms !== undefined) sim.clock.advance(value.advance_ms);
      } catch (e) {
        return [400, { error: e.message }];
      }
      return [200, { now_ms: sim.clock.now(), speed: sim.clock.speed }];
    }],

    ['GET', /^\/__sim\/tasks$/, () => [200, [...sim.tasks.values()].map((t) => publicTask(sim, t))]],
    ['GET', /^\/__sim\/tasks\/([^/]+)$/, (m) => {
      const t = sim.tasks.get(decodeURIComponent(m[1]));
      return t ? [200, publicTask(sim, t)] : [404, { error: 'no such task' }];
    }],
    ['POST', /^\/__sim\/tasks\/([^/]+)$/, (m, value) => {
      const t = sim.tasks.get(decodeURIComponent(m[1]));
      if (!t) return [404, { error: 'no such task' }];
      for (const key of ['status', 'progress', 'error_message', 'result_url']) if (key in value) t.forced[key] = value[key];
      return [200, publicTask(sim, t)];
    }],

    ['GET', /^\/__sim\/orders$/, () => [200, [...sim.orders.values()].map((o) => settleOrder(sim, o))]],
    ['POST', /^\/__sim\/orders\/([^/]+)$/, (m, value) => {
      const o = sim.orders.get(decodeURIComponent(m[1]));
      if (!o) return [404, { error: 'no such order' }];
      for (const key of ['status', 'list_status', 'status_failures', 'autopay_ms']) if (key in value) o[key] = value[key];
      return [200, settleOrder(sim, o)];
    }],

    ['GET', /^\/__sim\/files$/, () => [200, [...sim.blobs].map(([path, b]) => ({ path, size: b.bytes.length, content_type: b.contentType ?? null }))]],
    ['POST', /^\/__sim\/files$/, (_, value) => {
      const role = value.role ?? 'files';
      if (role !== 'files' && role !== 'update') return [400, { error: '"role" is files or update' }];
      if (typeof value.path !== 'string' || !value.path.startsWith('/')) return [400, { error: '"path" must begin with "/"' }];
      const blob = fileBlob(value);
      if (blob.error) return [400, { error: blob.error }];
      if ('content_type' in value) blob.contentType = value.content_type;
      if (value.status !== undefined) blob.status = value.status;
      (role === 'update' ? sim.updateFiles : sim.blobs).set(value.path, blob);
      return [200, { url: `${sim.listeners[role].origin}${value.path}`, size: blob.bytes.length }];
    }],

    ['POST', /^\/__sim\/listeners\/([a-z0-9_]+)$/, async (m, value) => {
      const listener = sim.listeners[m[1]];
      if (!listener) return [404, { error: `no listener ${m[1]}` }];
      if (m[1] === 'server') return [400, { error: 'the control listener stays open' }];
      if (!['open', 'silent', 'refuse'].includes(value.mode)) return [400, { error: '"mode" is open, silent or refuse' }];
      await listener.setMode(value.mode);
      return [200, { role: m[1], mode: listener.mode, origin: listener.origin }];
    }],
    ['GET', /^\/__sim\/closed-port$/, async () => [200, { port: await closedPort() }]],
  ];

  return async (req, res, path) => {
    const query = new URLSearchParams(req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Methods': 'GET, POST, DELETE', 'Access-Control-Allow-Headers': 'Content-Type' });
      return res.end();
    }
    const route = routes.find(([method, re]) => method === req.method && re.test(path));
    if (!route) return send(res, 404, { error: `no control route ${req.method} ${path}` });
    const { value, error } = await readJsonBody(req);
    if (error) return send(res, 400, { error: `body is not JSON: ${error}` });
    try {
      const out = await route[2](route[1].exec(path), value, query, res);
      if (out) send(res, out[0], out[1]);
    } catch (e) {
      send(res, 500, { error: e.message });
    }
  };
}
