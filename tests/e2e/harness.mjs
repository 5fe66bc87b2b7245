// Starts what a journey needs on free loopback ports (the browser host now; the simulator once it exists), a
// fresh Chromium from Debian (no browser download) with its own profile, and stops everything afterwards.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.MARLIX_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function readListeningLine(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error(`no start line within ${timeoutMs} ms:\n${buffered}`)), timeoutMs);
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      const m = buffered.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before it listened:\n${buffered}`));
    });
  });
}

/** The browser host on a free port with its own HOME and XDG folders. */
export async function startBrowserHost({ env = {} } = {}) {
  const program = process.env.MARLIX_BROWSER_HOST;
  if (!program) throw new Error('MARLIX_BROWSER_HOST names the marlix-browser-host program');
  const home = mkdtempSync(join(tmpdir(), 'marlix-e2e-'));
  for (const d of ['data', 'cache', 'config']) mkdirSync(join(home, d));
  const token = randomBytes(16).toString('hex');
  const child = spawn(program, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_CONFIG_HOME: join(home, 'config'),
      MARLIX_HOST_PORT: '0',
      MARLIX_HOST_TOKEN: token,
      MARLIX_PLUGIN_PORT: '0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  child.stdout.setEncoding('utf8');
  const [, port] = await readListeningLine(child, /listening on http:\/\/127\.0\.0\.1:(\d+)\//, 15000);
  const base = `http://127.0.0.1:${port}`;
  const testRoute = async (route, body) => {
    const r = await fetch(`${base}/test/${route}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    const reply = await r.json();
    if (!reply.ok) throw new Error(`test route ${route}: ${reply.error}`);
    return reply.value;
  };
  const call = async (cmd, args = {}) => {
    const r = await fetch(`${base}/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    return r.json();
  };
  return {
    home,
    base,
    token,
    pageUrl: `${base}/?token=${token}`,
    testRoute,
    call,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** A fresh headless Chromium with a profile of its own. */
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'marlix-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error('page error:', e));
      page.on('console', (m) => m.type() === 'error' && console.error('page console:', m.text()));
      return page;
    },
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
