// The mask painter under load, through the browser host and a headless Chromium: 30 strokes at 120 Hz over a
// 4096 × 4096 image and, in the same run, a 1024 × 1024 one. Prints frame times (p50, p95, max), the longest
// pointer-down, the undo memory after the strokes, and the ratios scripts/bench gathers: the large image's p95
// frame against one display frame (the idle painter's, measured first), and against the small image's.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { startBrowser, startBrowserHost, startSimulator } from '../tests/e2e/harness.mjs';
import { logIn, openPage, workspace } from '../tests/e2e/frame.mjs';

// The journeys' own packages (pngjs) live with them.
const { PNG } = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('pngjs');

const STROKES = 30;
const MOVES = 24;
const HZ = 120;

function png(path, size) {
  const image = new PNG({ width: size, height: size });
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) image.data.set([(x * 255) / size, (y * 255) / size, 120, 255], (y * size + x) * 4);
  writeFileSync(path, PNG.sync.write(image, { deflateLevel: 1 }));
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

/** Strokes dispatched in the page on the drawing layer at the given rate, with every frame's time recorded. */
async function measure(page) {
  return page.evaluate(
    async ({ strokes, moves, hz }) => {
      const layer = document.querySelector('[data-testid=sf-mask-layer]');
      const box = layer.getBoundingClientRect();
      const frames = [];
      let last;
      let running = true;
      // The display's own frame, from the idle painter: the reference a stroke's frames are held against.
      const idle = await new Promise((resolve) => {
        const times = [];
        const step = (t) => {
          times.push(t);
          if (times.length < 62) requestAnimationFrame(step);
          else resolve(times.slice(2).map((x, i) => x - times[i + 1]).sort((a, b) => a - b)[30]);
        };
        requestAnimationFrame(step);
      });
      const tick = (t) => {
        frames.push(t - last);
        last = t;
        if (running) requestAnimationFrame(tick);
      };
      last = performance.now();
      requestAnimationFrame(tick);
      const wait = () => new Promise((r) => setTimeout(r, 1000 / hz));
      const send = (type, x, y) =>
        layer.dispatchEvent(
          new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, clientX: x, clientY: y, buttons: 1 }),
        );
      let longestDown = 0;
      for (let s = 0; s < strokes; s++) {
        const y0 = box.top + ((s + 0.5) / strokes) * box.height;
        const started = performance.now();
        send('pointerdown', box.left + 0.1 * box.width, y0);
        longestDown = Math.max(longestDown, performance.now() - started);
        for (let m = 1; m <= moves; m++) {
          await wait();
          send('pointermove', box.left + (0.1 + (0.8 * m) / moves) * box.width, y0 + Math.sin(m / 3) * 20);
        }
        send('pointerup', box.left + 0.9 * box.width, y0);
        await wait();
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      running = false;
      return { frames: frames.slice(2), idle, longestDown, undoBytes: Number(layer.dataset.undoBytes) };
    },
    { strokes: STROKES, moves: MOVES, hz: HZ },
  );
}

async function run(page, host, dir, size) {
  const image = join(dir, `bench-${size}.png`);
  png(image, size);
  const mode = page.locator('[data-mode=single-frame]');
  await mode.getByRole('button', { name: '新建' }).click();
  await host.testRoute('dialogs', { answers: [image] });
  await mode.getByRole('button', { name: '浏览图片' }).click();
  await mode.getByRole('button', { name: '标记', exact: true }).click();
  await page.waitForFunction((s) => document.querySelector('[data-testid=sf-mask-layer]')?.dataset.grid === `${s}x${s}`, size, {
    timeout: 120000,
  });
  const result = await measure(page);
  await page.getByRole('dialog', { name: '标记局部修改区域' }).getByRole('button', { name: '取消' }).click();
  const sorted = [...result.frames].sort((a, b) => a - b);
  const stats = { p50: quantile(sorted, 0.5), p95: quantile(sorted, 0.95), max: sorted[sorted.length - 1] };
  console.log(
    `${size} x ${size}: display frame ${result.idle.toFixed(2)} ms; stroke frames ${sorted.length}, p50 ${stats.p50.toFixed(2)} ms, p95 ${stats.p95.toFixed(2)} ms, ` +
      `max ${stats.max.toFixed(2)} ms, longest pointer-down ${result.longestDown.toFixed(2)} ms, ` +
      `undo memory after ${STROKES} strokes ${(result.undoBytes / 2 ** 20).toFixed(1)} MiB`,
  );
  return { ...stats, ...result };
}

const dir = mkdtempSync(join(tmpdir(), 'marlix-painter-bench-'));
const sim = await startSimulator();
const host = await startBrowserHost();
const browser = await startBrowser({ sim });
try {
  const page = await openPage(browser, host);
  await logIn(page);
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到单帧' }).click();
  const small = await run(page, host, dir, 1024);
  const large = await run(page, host, dir, 4096);
  // A frame that misses the display's next one takes two of them: the ratio reads 2 or more.
  console.log(`ratio|painter 4096 p95 frame / display frame|${(large.p95 / large.idle).toFixed(2)}|1.05|<=`);
  console.log(`ratio|painter 4096 p95 / 1024 p95|${(large.p95 / small.p95).toFixed(2)}|1.20|<=`);
} finally {
  await browser.stop();
  await host.stop();
  await sim.stop();
  rmSync(dir, { recursive: true, force: true });
}
