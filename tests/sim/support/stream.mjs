// Reading a streamed reply piece by piece, as an event-stream client does.
import http from 'node:http';

// → { status, headers, read(): Promise<Buffer|null> (null at the end), ended: Promise<{ error }>, close() }
export function openStream(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers, agent: false }, (res) => {
      const queue = [];
      const waiting = [];
      let finished = null;
      const push = (item) => (waiting.length ? waiting.shift()(item) : queue.push(item));
      let endResolve;
      const ended = new Promise((r) => (endResolve = r));
      const finish = (error) => {
        if (finished) return;
        finished = { error };
        endResolve(finished);
        push(null);
      };
      res.on('data', (c) => push(c));
      res.on('end', () => finish(null));
      res.on('error', (e) => finish(e.code ?? e.message));
      // A connection cut mid-reply signals 'aborted' before the error that names the cause, and which comes first
      // depends on the machine's timing: the end is settled at 'close', after any error.
      res.on('close', () => finish(res.complete ? null : 'aborted'));
      req.on('error', (e) => finish(e.code ?? e.message));
      resolve({
        status: res.statusCode,
        headers: res.headers,
        read: () => (queue.length ? Promise.resolve(queue.shift()) : finished ? Promise.resolve(null) : new Promise((r) => waiting.push(r))),
        ended,
        close: () => req.destroy(),
      });
    });
    req.on('error', reject);
  });
}

// Every "data: " payload of a whole event-stream text, parsed when it is JSON.
export const dataLines = (text) =>
  text
    .split('\n')
    .filter((l) => l.startsWith('data: '))
    .map((l) => {
      try {
        return JSON.parse(l.slice(6));
      } catch {
        return l.slice(6);
      }
    });
