// Starts what a journey needs on free loopback ports (the browser host and the simulator), a fresh Chromium from
// Debian (no browser download) with its own profile, and stops everything afterwards.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, '..', '..');

// The page was built with this default server address (the CMake setting, which the test passes on). Each file's
// browser maps it onto that file's own simulator, so that files run side by side.
export const PAGE_SERVER_URL = process.env.MARLIX_SERVER_URL ?? 'http://127.0.0.1:18080';

/** Screenshots are kept as test artefacts in the git-ignored test-artifacts/. */
export function artifactPath(name) {
  const dir = join(ROOT, 'test-artifacts', 'e2e');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

/** The simulator of the maker's server on a free port, tied to this process. */
export async function startSimulator() {
  const { startSim } = await import('../sim/client.mjs');
  return startSim();
}

// The headless shell, not the browser's own headless mode: the same engine without the browser around it, which
// took a quarter less processor time over the journeys (182 s against 132 s, all eighteen passing on both).
const CHROMIUM = process.env.MARLIX_CHROMIUM ?? '/usr/bin/chromium-headless-shell';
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

/**
 * The browser host on a free port with its own HOME and XDG folders. A restart passes the `home`, `port` and
 * `token` of the host it replaces, so that the page keeps its origin and the user's folders stay.
 */
export async function startBrowserHost({ env = {}, home: keptHome, port: keptPort = 0, token: keptToken } = {}) {
  const program = process.env.MARLIX_BROWSER_HOST;
  if (!program) throw new Error('MARLIX_BROWSER_HOST names the marlix-browser-host program');
  const home = keptHome ?? mkdtempSync(join(tmpdir(), 'marlix-e2e-'));
  for (const d of ['data', 'cache', 'config']) mkdirSync(join(home, d), { recursive: true });
  const token = keptToken ?? randomBytes(16).toString('hex');
  const child = spawn(program, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_CONFIG_HOME: join(home, 'config'),
      MARLIX_HOST_PORT: String(keptPort),
      MARLIX_HOST_TOKEN: token,
      MARLIX_PLUGIN_PORT: '0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  child.stdout.setEncoding('utf8');
  const [, port] = await readListeningLine(child, /listening on http:\/\/127\.0\.0\.1:(\d+)\//, 120000);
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
    port: Number(port),
    token,
    pageUrl: `${base}/?token=${token}`,
    testRoute,
    call,
    /** Kills the host at once (SIGKILL), its folders kept for a restart. */
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await ended;
    },
    /** Ends the host; `keepHome` leaves its folders for a restart. */
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

/**
 * A fresh headless Chromium with a profile of its own. With `sim`, the page's built server address reaches that
 * simulator instead; `timezoneId` sets the page's local time zone.
 */
export async function startBrowser({ sim, viewport = { width: 1100, height: 750 }, timezoneId } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'marlix-chromium-'));
  const args = [...CHROMIUM_FLAGS];
  if (sim) args.push(`--host-resolver-rules=MAP ${new URL(PAGE_SERVER_URL).host} ${new URL(sim.url).host}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    viewport,
    ...(timezoneId ? { timezoneId } : {}),
  });
  // A journey shares two loaded cores with the rest of the run, where a journey took up to nearly three times as
  // long as alone: Playwright's 30 s default wait was too near for its slowest steps.
  context.setDefaultTimeout(60000);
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
