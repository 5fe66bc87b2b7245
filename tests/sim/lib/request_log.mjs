// What arrived, exactly: every request on every listener, with parsed views beside the raw bytes.
import { performance } from 'node:perf_hooks';
import { sha256 } from './stamp.mjs';
import { parseMultipart } from './multipart.mjs';
import { parseUrlEncoded } from './form.mjs';
import { jsonKeyOrder } from './json_keys.mjs';

const TEXT_LIMIT = 256 * 1024;
const PART_TEXT_LIMIT = 64 * 1024;

function bodyViews(body, contentType) {
  const views = { body_size: body.length, body_sha256: sha256(body), body_text: null, json: null, json_keys: null, parts: null, form: null, parse_error: null };
  if (body.length <= TEXT_LIMIT) views.body_text = body.toString('utf8');
  const ct = (contentType ?? '').toLowerCase();
  if (ct.startsWith('multipart/')) {
    const { parts, error } = parseMultipart(body, contentType);
    views.parts = parts.map((p) => ({
      name: p.name,
      filename: p.filename,
      content_type: p.contentType,
      headers: p.headers,
      size: p.bytes.length,
      sha256: sha256(p.bytes),
      text: p.filename === null && p.bytes.length <= PART_TEXT_LIMIT ? p.bytes.toString('utf8') : null,
    }));
    views.parse_error = error;
  } else if (ct.startsWith('application/x-www-form-urlencoded')) {
    views.form = parseUrlEncoded(body.toString('latin1'));
  } else if (body.length > 0 && body.length <= TEXT_LIMIT) {
    const text = body.toString('utf8');
    try {
      views.json = JSON.parse(text);
      views.json_keys = jsonKeyOrder(text);
    } catch (e) {
      if (ct.includes('json')) views.parse_error = e.message;
    }
  }
  return views;
}

function matches(entry, filter) {
  return (
    (!filter.route || entry.route === filter.route || entry.routes.includes(filter.route)) &&
    (!filter.role || entry.role === filter.role) &&
    (!filter.method || entry.method === filter.method) &&
    (!filter.path || entry.path === filter.path) &&
    (!filter.since || entry.seq > filter.since) &&
    (!filter.done || entry.completed_ms !== null)
  );
}

export function createRequestLog(startedAt = performance.now()) {
  let entries = [];
  let seq = 0;
  let waiters = [];
  const routeStats = new Map();
  const ms = () => Math.round((performance.now() - startedAt) * 1000) / 1000;

  const statsOf = (route) => {
    if (!routeStats.has(route)) routeStats.set(route, { count: 0, open: 0, max_open: 0 });
    return routeStats.get(route);
  };
  const notify = () => {
    waiters = waiters.filter((w) => {
      const found = entries.filter((e) => matches(e, w.filter));
      if (found.length < w.count) return true;
      clearTimeout(w.timer);
      w.resolve(found);
      return false;
    });
  };

  return {
    begin({ role, connection, req, simMs }) {
      const q = req.url.indexOf('?');
      const entry = {
        seq: ++seq,
        role,
        route: null,
        routes: [],
        connection,
        method: req.method,
        target: req.url,
        path: q < 0 ? req.url : req.url.slice(0, q),
        query: q < 0 ? null : req.url.slice(q + 1),
        http_version: req.httpVersion,
        headers: Array.from({ length: req.rawHeaders.length / 2 }, (_, i) => [req.rawHeaders[2 * i], req.rawHeaders[2 * i + 1]]),
        arrived_ms: ms(),
        sim_ms: Math.round(simMs),
        body_complete: false,
        completed_ms: null,
        status: null,
        client_aborted: false,
        scenario: null,
        fault: null,
        body_size: null,
      };
      Object.defineProperty(entry, 'rawBody', { value: null, writable: true, enumerable: false });
      entries.push(entry);
      return entry;
    },
    setRoute(entry, routeIds) {
      const route = routeIds[0];
      if (entry.route === route) return;
      if (entry.route) statsOf(entry.route).open--;
      entry.route = route;
      entry.routes = routeIds;
      const stats = statsOf(route);
      stats.count++;
      stats.open++;
      stats.max_open = Math.max(stats.max_open, stats.open);
      notify();
    },
    setBody(entry, body, contentType) {
      entry.rawBody = body;
      Object.assign(entry, bodyViews(body, contentType), { body_complete: true });
      notify();
    },
    finish(entry, { status, aborted }) {
      if (entry.completed_ms !== null) return;
      entry.completed_ms = ms();
      if (status !== undefined) entry.status = status;
      entry.client_aborted = Boolean(aborted);
      if (entry.route) statsOf(entry.route).open--;
      notify();
    },
    query(filter = {}) {
      return entries.filter((e) => matches(e, filter));
    },
    get: (seqNo) => entries.find((e) => e.seq === seqNo) ?? null,
    // Resolves with the matching entries once there are at least `count` of them, or null after the time-out.
    wait(filter, count, timeoutMs) {
      const found = entries.filter((e) => matches(e, filter));
      if (found.length >= count) return Promise.resolve(found);
      return new Promise((resolve) => {
        const w = { filter, count, resolve };
        w.timer = setTimeout(() => { waiters = waiters.filter((x) => x !== w); resolve(null); }, timeoutMs);
        waiters.push(w);
      });
    },
    stats: () => Object.fromEntries(routeStats),
    clear() {
      entries = [];
      for (const stats of routeStats.values()) Object.assign(stats, { count: 0, max_open: stats.open });
    },
    now: ms,
  };
}
