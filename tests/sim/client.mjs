// A small client for tests: start the simulator as a child process on a free port, script it over HTTP,
// read its request log, stop it. A started simulator never outlives the process that started it: it is
// killed on that process's exit and watches that process's id itself.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

export { readStamp, sha256 } from './lib/stamp.mjs';
export { sniffImage } from './lib/image_info.mjs';
export { DEFAULT_KEYS, DEFAULT_ACCOUNTS } from './lib/defaults.mjs';

const SERVER = fileURLToPath(new URL('./server.mjs', import.meta.url));
const READY = /^marlix-sim listening on (http:\/\/127\.0\.0\.1:(\d+)\/)$/m;

// Per-process by nature: the exit hook must reach every simulator this process started, whoever started it.
const running = new Set();
let exitHookInstalled = false;
function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.once('exit', () => running.forEach((child) => child.kill('SIGKILL')));
}

// One HTTP exchange without connection reuse. headers: an object, or [[name, value]] to keep order and case.
// → { status, statusText, headers (lower-case names), rawHeaders, body: Buffer, text(), json() }
export function request(method, url, { headers = {}, body = null, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === null || body === undefined ? null : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const flat = Array.isArray(headers) ? headers.flat() : Object.entries(headers).flat();
    const has = (name) => flat.some((h, i) => i % 2 === 0 && h.toLowerCase() === name);
    // Headers given as a list are sent as they are, so the Host header Node would add must be added here.
    if (!has('host')) flat.unshift('Host', new URL(url).host);
    if (payload && !has('content-length')) flat.push('Content-Length', String(payload.length));
    const req = http.request(url, { method, headers: flat, agent: false, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          statusText: res.statusMessage,
          headers: res.headers,
          rawHeaders: res.rawHeaders,
          body: bytes,
          text: () => bytes.toString('utf8'),
          json: () => JSON.parse(bytes.toString('utf8')),
        });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`timed out after ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(payload ?? undefined);
  });
}

// The value of a header in a log entry (names compared without case), or undefined.
export function header(entry, name) {
  return entry.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
}

export async function startSim({ port = 0, env = {}, startTimeoutMs = 120000 } = {}) {
  installExitHook();
  const child = spawn(process.execPath, [SERVER, '--port', String(port), '--parent-pid', String(process.pid)], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  running.add(child);
  child.once('exit', () => running.delete(child));

  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`marlix-sim did not start within ${startTimeoutMs} ms`)), startTimeoutMs);
    const fail = (e) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(e);
    };
    child.once('exit', (code) => fail(new Error(`marlix-sim exited with ${code} before listening`)));
    child.stdout.on('data', (c) => {
      out += c;
      const m = READY.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.once('exit', () => running.delete(child));
      resolve(m[1].replace(/\/$/, ''));
    });
  });
  child.unref();
  child.stdout.unref?.();

  const control = async (method, path, body) => {
    const res = await request(method, `${url}${path}`, { body: body === undefined ? null : body, headers: { 'Content-Type': 'application/json' } });
    const value = res.body.length ? res.json() : null;
    if (res.status >= 400) throw new Error(`marlix-sim ${method} ${path}: ${res.status} ${JSON.stringify(value)}`);
    return value;
  };
  const origins = await control('GET', '/__sim/origins');
  const query = (filter) => new URLSearchParams(Object.entries(filter).filter(([, v]) => v !== undefined)).toString();

  return {
    url,
    port: Number(new URL(url).port),
    pid: child.pid,
    origins,
    settings: origins.settings,
    control,
    // One scenario or a list; → their ids.
    script: async (scenarios) => (await control('POST', '/__sim/scenarios', scenarios)).ids,
    config: (changes) => control('POST', '/__sim/config', changes),
    clock: (change) => control('POST', '/__sim/clock', change),
    account: (account) => control('POST', '/__sim/accounts', account),
    task: (id, change) => control(change ? 'POST' : 'GET', `/__sim/tasks/${encodeURIComponent(id)}`, change),
    order: (id, change) => control('POST', `/__sim/orders/${encodeURIComponent(id)}`, change),
    file: (spec) => control('POST', '/__sim/files', spec),
    listener: (role, mode) => control('POST', `/__sim/listeners/${role}`, { mode }),
    log: (filter = {}) => control('GET', `/__sim/log?${query(filter)}`),
    // The matching entries once at least `count` have arrived (rejects after the time-out).
    waitFor: (filter, count = 1, timeoutMs = 60000) =>
      control('GET', `/__sim/log?${query({ ...(typeof filter === 'string' ? { route: filter } : filter), count, timeout_ms: timeoutMs })}`),
    requestBody: async (seq) => (await request('GET', `${url}/__sim/log/${seq}/body`)).body,
    clearLog: () => control('DELETE', '/__sim/log'),
    stats: () => control('GET', '/__sim/stats'),
    reset: () => control('POST', '/__sim/reset'),
    get running() { return running.has(child); },
    stop() {
      if (!running.has(child)) return Promise.resolve(child.exitCode);
      // The child is unreferenced so that a forgotten simulator never holds its parent open; while stopping it, it
      // is referenced again, or a child slower than the SIGKILL fallback would leave nothing for the event loop to
      // wait on and this promise pending when the loop ends.
      child.ref();
      return new Promise((resolve) => {
        const killer = setTimeout(() => child.kill('SIGKILL'), 2000);
        child.once('exit', (code, signal) => {
          clearTimeout(killer);
          resolve(code ?? signal);
        });
        child.kill('SIGTERM');
      });
    },
  };
}
