// Response records and their writing, including the scripted ways a reply can go wrong.
// A record is { status, reason?, headers: [[name, value]], body?: Buffer, stream?: AsyncIterable<Buffer>,
// end?: "close" | "reset" | "hold" } (end applies to streams).
import { realSleep } from './clock.mjs';

export const json = (status, value, headers = []) => ({
  status,
  headers: [['Content-Type', 'application/json'], ...headers],
  body: Buffer.from(JSON.stringify(value), 'utf8'),
});

export const text = (status, value, contentType = 'text/plain; charset=utf-8') => ({
  status,
  headers: contentType === null ? [] : [['Content-Type', contentType]],
  body: Buffer.from(value, 'utf8'),
});

export const bytes = (status, value, contentType) => ({
  status,
  headers: contentType === null || contentType === undefined ? [] : [['Content-Type', contentType]],
  body: value,
});

export const sseEvent = (value) => Buffer.from(`data: ${JSON.stringify(value)}\n\n`, 'utf8');

// Set, replace or (value null) remove headers by case-insensitive name, keeping the given name's case.
export function withHeaders(record, overrides) {
  let headers = record.headers;
  for (const [name, value] of Object.entries(overrides ?? {})) {
    headers = headers.filter(([n]) => n.toLowerCase() !== name.toLowerCase());
    if (value !== null) headers.push([name, String(value)]);
  }
  return { ...record, headers };
}

export function holdSocket(sim, socket) {
  sim.held.add(socket);
  socket.once('close', () => sim.held.delete(socket));
}

function reset(socket) {
  if (typeof socket.resetAndDestroy === 'function') socket.resetAndDestroy();
  else socket.destroy();
}

const flushed = (res, chunk) => new Promise((resolve) => res.write(chunk, () => resolve()));
// Gives the kernel a moment to put written bytes on the wire before an RST discards what is still queued.
const LINGER_MS = 30;

// ctx: { sim, res, socket, signal, entry }. Resolves when the exchange is over, or at once when held open.
export async function writeRecord(ctx, record, fault) {
  const { res, socket, sim, entry } = ctx;
  // The simulator ending the exchange early is a scripted fault, not the client going away.
  const cut = (how) => { entry.fault = how; ctx.cutByUs = true; };
  if (fault) entry.fault = fault;
  if (fault === 'reset_before') {
    cut(fault);
    return reset(socket);
  }
  const bodiless = record.status === 204 || record.status === 304 || record.status < 200;
  if (bodiless) record = { ...record, body: null };
  const hasBody = record.body !== undefined && record.body !== null;
  const headers = record.headers.filter(([n]) => !(hasBody && n.toLowerCase() === 'content-length'));
  const bodyLength = hasBody ? record.body.length : 0;
  const declared = fault === 'truncate' ? bodyLength + 16 : bodyLength;
  if (hasBody && fault !== 'chunked_no_end') headers.push(['Content-Length', String(declared)]);
  try {
    res.writeHead(record.status, record.reason ?? undefined, headers.flat());
  } catch (e) {
    res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
    return void res.end(`marlix-sim: cannot write this reply: ${e.message}`);
  }
  if (record.stream) return writeStream(ctx, record);
  switch (fault) {
    case 'stall_body':
      res.flushHeaders();
      return holdSocket(sim, socket);
    case 'reset_after_headers':
      res.flushHeaders();
      cut(fault);
      await realSleep(LINGER_MS);
      return reset(socket);
    case 'reset_mid_body':
      cut(fault);
      await flushed(res, record.body.subarray(0, Math.floor(bodyLength / 2)));
      await realSleep(LINGER_MS);
      return reset(socket);
    case 'truncate':
    case 'chunked_no_end':
      cut(fault);
      if (bodyLength) await flushed(res, record.body);
      else res.flushHeaders();
      await realSleep(LINGER_MS);
      return socket.end();
    default:
      res.end(record.body ?? undefined);
  }
}

async function writeStream(ctx, record) {
  const { res, socket, sim, signal } = ctx;
  res.flushHeaders();
  const iterator = record.stream[Symbol.asyncIterator]();
  try {
    for (;;) {
      if (signal.aborted) return;
      const { value, done } = await iterator.next();
      if (done || signal.aborted) break;
      await flushed(res, value);
    }
  } finally {
    await iterator.return?.();
  }
  if (signal.aborted) return;
  const end = record.end ?? 'close';
  if (end === 'close') return void res.end();
  ctx.entry.fault = ctx.entry.fault ?? `stream_${end}`;
  if (end === 'reset') {
    ctx.cutByUs = true;
    await realSleep(LINGER_MS);
    return reset(socket);
  }
  holdSocket(sim, socket); // the client leaving a held stream counts as the client going away
}
