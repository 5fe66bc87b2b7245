// What the batch mode's journeys share: photo folders on disk, a page logged in whose server address is the
// simulator's own, the path dialog, the run log, and the frames the page sends to the host.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { logIn, openPage, workspace } from './frame.mjs';

export function png(path, width, height, rgb) {
  const image = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) image.data.set([...rgb, 255], i * 4);
  writeFileSync(path, PNG.sync.write(image));
}

/** An input folder "spring" holding the named photos, and an empty output folder beside it. */
export function folders(names, prefix = 'marlix-batch-run-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const input = join(root, 'spring');
  const output = join(root, 'out');
  mkdirSync(input);
  mkdirSync(output);
  names.forEach((n, i) => png(join(input, n), 48, 64, [30 + i * 50, 120, 200]));
  return { root, input, output };
}

/**
 * Opens the page and logs in. The core calls the server itself, at the address the page hands it, which must be
 * the simulator's own (the browser alone maps the built address there): the remembered log-in comes back with it.
 * `beforeLoad` runs on the new page before it loads (for listeners that must see its first socket).
 */
export async function openBatchPage(browser, host, sim, { beforeLoad } = {}) {
  const page = await browser.newPage();
  if (beforeLoad) await beforeLoad(page);
  await page.goto(host.pageUrl);
  await logIn(page);
  await workspace(page).waitFor();
  await page.evaluate((url) => localStorage.setItem('nb_server', url), sim.url.replace(/\/$/, ''));
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  return page;
}

/** The batch mode has read its stored tasks and settings: until then they take no input. */
export async function batchReady(page) {
  await page.locator('[data-testid=batch-tasks]:not([inert])').waitFor();
  await page.locator('[data-testid=batch-settings]:not([inert])').waitFor();
}

export async function setPaths(page, input, output) {
  await page.getByRole('button', { name: '设置路径' }).click();
  const dialog = page.getByTestId('path-settings');
  await dialog.getByPlaceholder('选择图片所在文件夹').fill(input);
  await dialog.getByPlaceholder('选择输出目录').fill(output);
  await dialog.getByRole('button', { name: '应用路径' }).click();
  await page.getByTestId('batch-input-dir').filter({ hasText: input }).waitFor();
}

export async function openLog(page) {
  const show = page.getByRole('button', { name: '日志', exact: true });
  if (await show.count()) await show.click();
  await page.getByTestId('batch-log').waitFor();
}

/** Waits for a line of the run log holding the text. */
export function logLine(page, text) {
  return page.getByTestId('batch-log').filter({ hasText: text }).waitFor({ timeout: 60000 });
}

/** The log's texts without their times. */
export async function logLines(page) {
  return (await page.getByTestId('batch-log').innerText()).split('\n').map((l) => l.replace(/^\[[^\]]*\] /, ''));
}

/**
 * The invocations the page sends over its socket to the host, parsed: `{id, cmd, args}`, and their replies.
 * `calls(cmd)` lists those of one command so far; `nextReply(cmd)` answers the reply `{ok, value, error}` to the
 * next call of that command sent from now on.
 */
export function watchInvocations(page) {
  const sent = [];
  const waiting = [];
  page.on('websocket', (ws) => {
    const open = new Map();
    ws.on('framesent', (f) => {
      let frame;
      try {
        frame = JSON.parse(String(f.payload));
      } catch {
        return;
      }
      if (typeof frame.cmd !== 'string') return;
      sent.push(frame);
      for (const w of waiting) {
        if (w.cmd === frame.cmd && w.id === undefined) Object.assign(w, { id: frame.id, ws });
      }
      open.set(frame.id, frame.cmd);
    });
    ws.on('framereceived', (f) => {
      let frame;
      try {
        frame = JSON.parse(String(f.payload));
      } catch {
        return;
      }
      if (typeof frame.reply !== 'number' || !open.has(frame.reply)) return;
      open.delete(frame.reply);
      for (const w of waiting.filter((x) => x.ws === ws && x.id === frame.reply)) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(frame);
      }
    });
  });
  return {
    calls: (cmd) => sent.filter((f) => f.cmd === cmd),
    clear: () => sent.splice(0),
    nextReply: (cmd) => new Promise((resolve) => waiting.push({ cmd, id: undefined, ws: null, resolve })),
  };
}

/** The sim's direct-route settings as the host reads them from its environment. */
export function directRouteEnvironment(sim) {
  return Object.fromEntries(
    Object.entries(sim.settings)
      .filter(([key]) => key !== 'cloud_server')
      .map(([key, value]) => [`MARLIX_${key.toUpperCase()}`, value]),
  );
}

/** A `start_processing` configuration of a direct-route run over a folder, as a caller of the host's IPC sends it. */
export function directRunConfig({ input, output, runId, sim, backend = 'ai521_async', concurrency = 2 }) {
  return {
    backend,
    base_url: '',
    api_key: '',
    model: 'gpt-image-2',
    input_dir: input,
    batch_run_id: runId,
    input_paths: null,
    input_items: null,
    output_dir: output,
    prompt: '换成白底',
    generation_prompt: '换成白底',
    aspect_ratio: '1:1',
    image_size: null,
    quality: null,
    moderation: null,
    official_special_id: null,
    official_special_name: null,
    is_refine_mode: false,
    concurrency,
    persistent_mode: false,
    move_processed_inputs: false,
    cloud_server: sim.url.replace(/\/$/, ''),
    token: 'simtok-demo-00000000000000000000',
    trace_id: `${runId}-trace`,
  };
}

/**
 * Sits between the page and the host on the page's socket (install it in `beforeLoad`). `failNext(cmd, error)`
 * answers the next call of that command with the failure instead of passing it on (`when` picks which by its
 * args), `holdNext(cmd)` keeps the next call back until it is let go; `calls(cmd)` lists the calls the page sent; `nextReply(cmd, when)` waits for the reply to the next such
 * call sent from now on, whether the host or a planted failure gave it.
 */
export async function routeInvocations(page) {
  const failures = [];
  const holds = [];
  const sent = [];
  const waiting = [];
  const answered = (frame) => {
    for (const w of waiting.filter((x) => x.id === frame.reply)) {
      waiting.splice(waiting.indexOf(w), 1);
      w.resolve(frame);
    }
  };
  await page.routeWebSocket(/\/ipc\/events/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((message) => {
      ws.send(message);
      try {
        answered(JSON.parse(String(message)));
      } catch {
        // Not a reply.
      }
    });
    ws.onMessage((message) => {
      let frame;
      try {
        frame = JSON.parse(String(message));
      } catch {
        server.send(message);
        return;
      }
      if (typeof frame.cmd === 'string') {
        sent.push(frame);
        for (const w of waiting) if (w.cmd === frame.cmd && w.id === undefined && w.when(frame.args ?? {})) w.id = frame.id;
        const i = failures.findIndex((f) => f.cmd === frame.cmd && f.when(frame.args ?? {}));
        if (i >= 0) {
          const [failure] = failures.splice(i, 1);
          const reply = { reply: frame.id, ok: false, error: failure.error };
          ws.send(JSON.stringify(reply));
          answered(reply);
          return;
        }
        const h = holds.findIndex((x) => x.cmd === frame.cmd);
        if (h >= 0) {
          const [hold] = holds.splice(h, 1);
          hold.held(() => server.send(message));
          return;
        }
      }
      server.send(message);
    });
  });
  return {
    failNext: (cmd, error, when = () => true) => failures.push({ cmd, error, when }),
    /** Keeps the next call of the command from the host; answers, once it is sent, the function that passes it on. */
    holdNext: (cmd) => new Promise((held) => holds.push({ cmd, held })),
    calls: (cmd) => sent.filter((f) => f.cmd === cmd),
    clear: () => sent.splice(0),
    nextReply: (cmd, when = () => true) => new Promise((resolve) => waiting.push({ cmd, when, id: undefined, resolve })),
  };
}

// Within the 32-bit range of the simulator's timers.
const HELD = 2_000_000_000;

/** The server's generations are held by a generation time far beyond the simulator's clock. */
export async function holdGenerations(sim) {
  await sim.config({ generation_ms: HELD, async_task_ms: HELD });
}

/** ... and let go by moving that clock. */
export async function releaseGenerations(sim) {
  await sim.config({ generation_ms: 0, async_task_ms: 0 });
  await sim.clock({ advance_ms: HELD });
}
