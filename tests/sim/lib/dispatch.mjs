// One request's road through a listener: log it, match the route, apply the scripted scenario if any,
// run the route, and write the reply (with CORS on the maker's server).
import { json, text, bytes, withHeaders, writeRecord, holdSocket } from './respond.mjs';
import { realSleep } from './clock.mjs';
import { presetRecord } from './presets.mjs';

const BODY_LIMIT = 64 * 1024 * 1024;

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= BODY_LIMIT) chunks.push(c);
    });
    req.on('end', () => resolve({ body: Buffer.concat(chunks), tooLarge: size > BODY_LIMIT, complete: true }));
    req.on('error', () => resolve({ body: Buffer.concat(chunks), tooLarge: false, complete: false }));
    req.on('aborted', () => resolve({ body: Buffer.concat(chunks), tooLarge: false, complete: false }));
  });
}

function matchRoute(routes, method, path) {
  for (const route of routes) {
    const methods = Array.isArray(route.method) ? route.method : [route.method];
    if (!methods.includes(method)) continue;
    if (typeof route.path === 'string') {
      if (route.path === path) return { route, params: [] };
    } else {
      const m = route.path.exec(path);
      if (m) return { route, params: m.slice(1) };
    }
  }
  return null;
}

async function* chunkStream(chunks, signal) {
  for (const c of chunks) {
    if (c.delay_ms) await realSleep(c.delay_ms, signal);
    if (signal.aborted) return;
    if (c.data !== undefined) yield Buffer.from(`data: ${typeof c.data === 'string' ? c.data : JSON.stringify(c.data)}\n\n`, 'utf8');
    else if (c.base64 !== undefined) yield Buffer.from(c.base64, 'base64');
    else yield Buffer.from(c.text ?? '', 'utf8');
  }
}

function cannedRecord(s, ctx, routeIds) {
  const status = s.status ?? 200;
  if (s.preset) return presetRecord(s.preset, routeIds, ctx.role);
  if (s.json !== undefined) return json(status, s.json);
  if (s.body !== undefined || s.text !== undefined) return text(status, s.body ?? s.text);
  if (s.base64 !== undefined) return bytes(status, Buffer.from(s.base64, 'base64'), 'application/octet-stream');
  if (s.chunks) return { status, headers: [['Content-Type', 'text/event-stream']], stream: chunkStream(s.chunks, ctx.signal), end: 'close' };
  return null;
}

// Status, reason, JSON patch and header changes of a script applied over the route's own reply.
function overlay(record, s, canned) {
  let out = { ...record };
  if (!canned && s.status !== undefined) out.status = s.status;
  if (s.reason !== undefined) out.reason = s.reason;
  if (s.end !== undefined) out.end = s.end;
  if ((s.patch || s.omit) && out.body) {
    try {
      const value = JSON.parse(out.body.toString('utf8'));
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        Object.assign(value, s.patch ?? {});
        for (const key of s.omit ?? []) delete value[key];
        out.body = Buffer.from(JSON.stringify(value), 'utf8');
      }
    } catch { /* not JSON: leave the body alone */ }
  }
  return out;
}

function corsHeaders(req) {
  const o = req.headers.origin;
  return o === undefined ? {} : { 'Access-Control-Allow-Origin': o, Vary: 'Origin' };
}

export function makeRequestHandler(sim, role, routes, control) {
  return async (req, res) => {
    const q = req.url.indexOf('?');
    const path = q < 0 ? req.url : req.url.slice(0, q);
    if (control && path.startsWith('/__sim/')) return control(req, res, path);
    const entry = sim.log.begin({ role, connection: req.socket.connectionId, req, simMs: sim.clock.now() });
    const abort = new AbortController();
    const ctx = {
      sim, role, req, res, entry, path,
      socket: req.socket,
      signal: abort.signal,
      query: new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1)),
      header: (name) => req.headers[name.toLowerCase()],
      cutByUs: false,
    };
    res.on('close', () => {
      const finished = res.writableFinished;
      if (!finished) abort.abort();
      sim.log.finish(entry, { status: res.headersSent ? res.statusCode : null, aborted: !finished && !ctx.cutByUs });
    });
    try {
      await serve(ctx, routes);
    } catch (e) {
      process.stderr.write(`marlix-sim: ${role} ${req.method} ${req.url}: ${e.stack}\n`);
      if (!res.headersSent && !res.destroyed) await writeRecord(ctx, json(500, { detail: `marlix-sim: ${e.message}` }));
    }
  };
}

async function serve(ctx, routes) {
  const { sim, req, res, entry, path } = ctx;
  const found = matchRoute(routes, req.method, path);
  const route = found?.route ?? { id: `${ctx.role}.unknown`, handler: () => text(404, 'Not Found') };
  ctx.params = found?.params ?? [];
  const taskId = route.taskId ? route.taskId(ctx) : null;
  const filter = { taskId, path };

  // A script that never reads the request must be chosen before the body is read.
  const early = sim.scenarios.find([route.id], filter);
  if (early?.fault === 'hang_no_read') {
    sim.scenarios.consume(early);
    sim.log.setRoute(entry, [route.id]);
    entry.scenario = early.id;
    entry.fault = early.fault;
    req.pause();
    return holdSocket(sim, ctx.socket);
  }

  const { body, tooLarge, complete } = await readBody(req);
  if (!complete) return;
  ctx.body = body;
  sim.log.setBody(entry, body, req.headers['content-type']);
  const routeIds = route.kind ? [route.kind(ctx), route.id].filter(Boolean) : [route.id];
  sim.log.setRoute(entry, routeIds);
  if (tooLarge) return writeRecord(ctx, text(413, 'Payload Too Large'));

  const s = sim.scenarios.find(routeIds, filter);
  if (s) {
    sim.scenarios.consume(s);
    entry.scenario = s.id;
  }
  if (s?.delay_ms) {
    await realSleep(s.delay_ms, ctx.signal);
    if (ctx.signal.aborted) return;
  }
  if (s?.fault === 'hang_no_answer') {
    entry.fault = s.fault;
    return holdSocket(sim, ctx.socket);
  }
  const canned = s ? cannedRecord(s, ctx, routeIds) : null;
  let record = canned ?? (await route.handler(ctx));
  if (ctx.signal.aborted || res.destroyed) return;
  if (s) record = overlay(record, s, Boolean(canned));
  if (ctx.role === 'server') record = withHeaders(record, corsHeaders(req));
  if (s?.headers) record = withHeaders(record, s.headers);
  return writeRecord(ctx, record, s?.fault);
}
