// Raw TCP exchanges for the simulator's own tests, where a real HTTP client would hide what a fault
// looks like on the wire (missing final chunk, short body, reset, silence).
import net from 'node:net';

// Sends `request` (text or bytes) and collects what comes back. The exchange ends on an event, never on a guess
// about how long a loaded machine takes to answer: the peer closes or resets, or `replies` whole replies have
// arrived. Only an exchange that is meant to go silent passes `quietMs`: it then also ends after that long without
// data, counted from the connection (`quietFrom: 'connect'`) or only once bytes came (`quietFrom: 'bytes'`, for a
// reply that stalls after its head). `limitMs` only bounds a broken exchange.
// → { bytes, text, closed, reset, idle, timedOut, head: { status, reason, headers }, body }
export function rawExchange(origin, request, { replies = 1, quietMs = null, quietFrom = 'connect', limitMs = 20000 } = {}) {
  const { hostname, port } = new URL(origin);
  return new Promise((resolve) => {
    const chunks = [];
    const socket = net.connect({ host: hostname, port: Number(port) });
    let outcome = null;
    let quiet = null;
    const limit = setTimeout(() => finish('timeout'), limitMs);
    const arm = () => {
      if (quietMs === null) return;
      clearTimeout(quiet);
      quiet = setTimeout(() => finish('idle'), quietMs);
    };
    const finish = (how) => {
      if (outcome) return;
      outcome = how;
      clearTimeout(quiet);
      clearTimeout(limit);
      socket.destroy();
      const bytes = Buffer.concat(chunks);
      resolve({
        bytes, text: bytes.toString('latin1'), closed: how === 'closed', reset: how === 'reset', idle: how === 'idle',
        timedOut: how === 'timeout', ...parse(bytes),
      });
    };
    socket.on('connect', () => {
      socket.write(request);
      if (quietFrom === 'connect') arm();
    });
    socket.on('data', (c) => {
      chunks.push(c);
      if (replies !== null && completeReplies(Buffer.concat(chunks)) >= replies) return finish('replied');
      arm();
    });
    socket.on('end', () => finish('closed'));
    socket.on('close', () => finish('closed'));
    socket.on('error', (e) => finish(e.code === 'ECONNRESET' ? 'reset' : `error:${e.code}`));
  });
}

// How many whole replies `bytes` holds, each framed by its Content-Length or chunked encoding. A reply framed only
// by the connection's end never counts: it is whole when the peer closes.
function completeReplies(bytes) {
  let count = 0;
  let pos = 0;
  for (;;) {
    const end = bytes.indexOf('\r\n\r\n', pos);
    if (end < 0) return count;
    const { head } = parse(bytes.subarray(pos));
    const bodyStart = end + 4;
    const length = headerOf(head, 'content-length');
    let next;
    if (head.status === 204 || head.status === 304 || (head.status >= 100 && head.status < 200)) next = bodyStart;
    else if (length !== undefined) next = bodyStart + Number(length);
    else if (/chunked/i.test(headerOf(head, 'transfer-encoding') ?? '')) {
      const { complete, size } = dechunk(bytes.subarray(bodyStart));
      if (!complete) return count;
      next = bodyStart + size;
    } else return count;
    if (next > bytes.length) return count;
    count++;
    pos = next;
  }
}

function parse(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  if (end < 0) return { head: null, body: null };
  const [statusLine, ...lines] = bytes.toString('latin1', 0, end).split('\r\n');
  const m = /^HTTP\/1\.1 (\d{3}) ?(.*)$/.exec(statusLine);
  return {
    head: {
      status: m ? Number(m[1]) : null,
      reason: m ? m[2] : null,
      headers: lines.map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]),
    },
    body: bytes.subarray(end + 4),
  };
}

export const headerOf = (head, name) => head.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];

// Decodes a chunked body; → { data, complete } (complete: the final zero-size chunk arrived).
export function dechunk(body) {
  const parts = [];
  let pos = 0;
  for (;;) {
    const lineEnd = body.indexOf('\r\n', pos);
    if (lineEnd < 0) return { data: Buffer.concat(parts), complete: false };
    const size = parseInt(body.toString('latin1', pos, lineEnd), 16);
    if (size === 0) {
      const trailerEnd = body.indexOf('\r\n', lineEnd + 2);
      return { data: Buffer.concat(parts), complete: trailerEnd >= 0, size: trailerEnd + 2 };
    }
    parts.push(body.subarray(lineEnd + 2, lineEnd + 2 + size));
    pos = lineEnd + 2 + size + 2;
    if (pos > body.length) return { data: Buffer.concat(parts), complete: false };
  }
}
