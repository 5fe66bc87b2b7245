import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { startSim, request } from '../client.mjs';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));
const CLIENT = fileURLToPath(new URL('../client.mjs', import.meta.url));

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
async function waitGone(pid, ms = 3000) {
  const until = Date.now() + ms;
  while (alive(pid) && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
  return !alive(pid);
}

// Starts server.mjs directly and resolves with its first stdout line.
function spawnServer(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const line = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      if (out.includes('\n')) resolve(out);
    });
    child.once('exit', (code) => reject(new Error(`exited ${code}`)));
  });
  line.catch(() => {}); // a start meant to fail is awaited through its exit code
  return { child, line };
}

test('starts quickly, prints exactly one line, and exits 0 on SIGTERM and SIGINT', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const t0 = performance.now();
    const { child, line } = spawnServer(['--port', '0']);
    const out = await line;
    console.log(`start-up to listening line: ${(performance.now() - t0).toFixed(1)} ms`);
    assert.match(out, /^marlix-sim listening on http:\/\/127\.0\.0\.1:\d+\/\n$/);
    const exit = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    child.kill(signal);
    assert.equal(await exit, 0);
  }
});

test('port from --port, else MARLIX_SIM_PORT; bad values and a taken port fail with a message', async () => {
  const free = await startSim();
  const { port } = new URL(free.settings.toapis_origin);
  await free.listener('toapis', 'refuse'); // frees that port number for the child below
  const fromEnv = spawnServer([], { MARLIX_SIM_PORT: port });
  assert.equal(await fromEnv.line, `marlix-sim listening on http://127.0.0.1:${port}/\n`);
  const taken = spawnServer(['--port', port]);
  const code = await new Promise((resolve) => taken.child.once('exit', resolve));
  assert.equal(code, 1);
  fromEnv.child.kill();
  for (const args of [['--port', 'x'], ['--port', '70000'], ['--bogus']]) {
    const bad = spawnServer(args);
    let err = '';
    bad.child.stderr.on('data', (c) => (err += c));
    assert.equal(await new Promise((resolve) => bad.child.once('exit', resolve)), 2, args.join(' '));
    assert.match(err, /usage:/);
  }
  await free.stop();
});

test('the client starts it on a free port, answers control calls, and stop() ends it', async () => {
  const sim = await startSim();
  assert.ok(sim.port > 0);
  assert.deepEqual(await sim.control('GET', '/__sim/health'), { ok: true });
  assert.equal((await request('GET', `${sim.url}/__sim/health`)).status, 200);
  assert.equal(await sim.stop(), 0);
  assert.ok(await waitGone(sim.pid));
});

test('stop() waits for a simulator too slow for SIGTERM: the SIGKILL fallback ends it and the promise settles', async () => {
  // A stopped process cannot act on SIGTERM, as a simulator on a loaded machine may not in time.
  const sim = await startSim();
  process.kill(sim.pid, 'SIGSTOP');
  assert.equal(await sim.stop(), 'SIGKILL');
  assert.ok(await waitGone(sim.pid));
});

test('never outlives its starter: a crashing test process and a killed parent both take it down', async () => {
  // A child process that starts the simulator through the client, reports its pid, then throws.
  const script = `
    import { startSim } from ${JSON.stringify(CLIENT)};
    const sim = await startSim();
    process.stdout.write(String(sim.pid) + '\\n');
    setTimeout(() => { throw new Error('test failed on purpose'); }, 50);
  `;
  const crashing = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  crashing.stdout.on('data', (c) => (out += c));
  await new Promise((resolve) => crashing.once('exit', resolve));
  const pid = Number(out.trim());
  assert.ok(pid > 0);
  assert.ok(await waitGone(pid), 'simulator still running after its test process crashed');

  // SIGKILL leaves no exit hook: the --parent-pid watch must notice.
  const holder = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  const { child, line } = spawnServer(['--port', '0', '--parent-pid', String(holder.pid)]);
  await line;
  holder.kill('SIGKILL');
  assert.ok(await waitGone(child.pid), 'simulator still running after its parent was killed');
});
