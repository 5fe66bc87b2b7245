// Raw TCP exchanges for the simulator's own tests, where a real HTTP client would hide what a fault
// looks like on the wire (missing final chunk, short body, reset, silence).
import net from 'node:net';

// Sends `request` (text or bytes) and collects everything until the peer closes, resets, or `idleMs`
// passes without data. → { bytes, text, closed, reset, idle, head: { status, reason, headers }, body }
export function rawExchange(origin, request, { idleMs = 1500 } = {}) {
  const { hostname, port } = new URL(origin);
  return new Promise((resolve) => {
    const chunks = [];
    const socket = net.connect({ host: hostname, port: Number(port) });
    let outcome = null;
    let timer = null;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish('idle'), idleMs);
    };
    const finish = (how) => {
      if (outcome) return;
      outcome = how;
      clearTimeout(timer);
      socket.destroy();
      const bytes = Buffer.concat(chunks);
      resolve({ bytes, text: bytes.toString('latin1'), closed: how === 'closed', reset: how === 'reset', idle: how === 'idle', ...parse(bytes) });
    };
    socket.on('connect', () => {
      socket.write(request);
      arm();
    });
    socket.on('data', (c) => {
      chunks.push(c);
      arm();
    });
    socket.on('end', () => finish('closed'));
    socket.on('close', () => finish('closed'));
    socket.on('error', (e) => finish(e.code === 'ECONNRESET' ? 'reset' : `error:${e.code}`));
  });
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
    if (size === 0) return { data: Buffer.concat(parts), complete: true };
    parts.push(body.subarray(lineEnd + 2, lineEnd + 2 + size));
    pos = lineEnd + 2 + size + 2;
    if (pos > body.length) return { data: Buffer.concat(parts), complete: false };
  }
}
