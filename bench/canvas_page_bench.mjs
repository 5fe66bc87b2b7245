// The canvas page with 2,000 nodes against the same steps on 200 nodes, in one run: open, fit, pan, zoom, drag,
// select all, copy, paste. Prints the longest main-thread task (PerformanceObserver "longtask") against 50 ms and
// the 95th percentile frame time against the small document's, as ratios for scripts/bench.
// Run: MARLIX_BROWSER_HOST=build/src/shell/browser/marlix-browser-host node bench/canvas_page_bench.mjs
import { startBrowser, startBrowserHost, startSimulator } from '../tests/e2e/harness.mjs';
import { logIn } from '../tests/e2e/frame.mjs';

function document(id, count) {
  const nodes = [];
  const edges = [];
  const kinds = ['text', 'text_to_image', 'image_to_image', 'result'];
  for (let k = 0; k < count; k++) {
    const kind = kinds[k % 4];
    nodes.push({
      id: `n${k}`,
      kind,
      params: { title: `节点 ${k}`, prompt: '一张有主体、光线和材质的画面' },
      position: { x: (k % 40) * 260, y: Math.floor(k / 40) * 220 },
    });
    if (k % 4 === 1) edges.push({ id: `e${k}a`, from: { node: `n${k - 1}`, port: 'text' }, to: { node: `n${k}`, port: 'prompt' } });
    if (k % 4 === 2) edges.push({ id: `e${k}b`, from: { node: `n${k - 1}`, port: 'image' }, to: { node: `n${k}`, port: 'image' } });
    if (k % 4 === 3) edges.push({ id: `e${k}c`, from: { node: `n${k - 1}`, port: 'image' }, to: { node: `n${k}`, port: 'image' } });
  }
  return { v: 'marlix-canvas.v0', id, title: `bench ${count}`, nodes, edges };
}

async function measure(page, host, count) {
  const id = `canvas-bench-${count}`;
  const saved = await host.call('canvas_save_doc', { json: JSON.stringify(document(id, count)) });
  if (!saved.ok) throw new Error(saved.error);
  await page.evaluate(() => {
    window.__bench = { longest: 0, frames: [] };
    window.__bench.phase = 'open';
    window.__bench.phases = {};
    window.__bench.slow = {};
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.__bench.longest = Math.max(window.__bench.longest, e.duration);
        const p = window.__bench.phase;
        window.__bench.phases[p] = Math.max(window.__bench.phases[p] ?? 0, e.duration);
      }
    }).observe({ type: 'longtask', buffered: false });
    let last = performance.now();
    const tick = (t) => {
      window.__bench.frames.push(t - last);
      if (t - last > 25) window.__bench.slow[window.__bench.phase] = (window.__bench.slow[window.__bench.phase] ?? 0) + 1;
      last = t;
      if (!window.__bench.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.getByRole('button', { name: '打开画布' }).click();
  await page.getByRole('menuitem', { name: new RegExp(`bench ${count}`) }).click();
  await page.locator('.marlix-canvas-notice', { hasText: `已打开画布「bench ${count}」` }).waitFor();
  // The view draws a large change deferred and fills it in a slice per frame, and says so (aria-busy): the next
  // step starts once the last one has drawn, and its frames count in full.
  const settled = page.locator('.marlix-canvas-stage[aria-busy="false"] .marlix-canvas-graph[aria-busy="false"]');
  await settled.waitFor();
  const graph = page.locator('.react-flow__pane');
  const box = await graph.boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const phase = async (name) => {
    await page.evaluate((n) => (window.__bench.phase = n), name);
  };
  await phase('fit');
  await page.keyboard.press('f');
  await phase('pan and zoom');
  // Pan with the middle button, zoom with the wheel.
  await page.mouse.move(cx, cy);
  await page.mouse.down({ button: 'middle' });
  for (let i = 0; i < 20; i++) await page.mouse.move(cx + i * 10, cy + i * 5);
  await page.mouse.up({ button: 'middle' });
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, i < 5 ? -120 : 120);
  await phase('drag');
  // Drag one node.
  const node = page.locator('.react-flow__node').first();
  const nb = await node.boundingBox();
  await page.mouse.move(nb.x + 40, nb.y + 12);
  await page.mouse.down();
  for (let i = 0; i < 20; i++) await page.mouse.move(nb.x + 40 + i * 6, nb.y + 12 + i * 3);
  await page.mouse.up();
  await page.locator('.react-flow__pane').click({ position: { x: 5, y: 5 } });
  await phase('select all');
  await page.keyboard.press('Control+a');
  await phase('copy');
  await page.keyboard.press('Control+c');
  await page.locator('.marlix-canvas-notice', { hasText: `已复制 ${count} 个节点` }).waitFor();
  await phase('paste');
  await page.keyboard.press('Control+v');
  await page.locator('.marlix-canvas-notice', { hasText: `已粘贴 ${count} 个节点` }).waitFor();
  await settled.waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const { longest, frames, phases, slow } = await page.evaluate(() => ((window.__bench.stop = true), window.__bench));
  const steps = Object.entries(phases).map(([k, v]) => `${k} ${v.toFixed(0)}`);
  const late = Object.entries(slow).map(([k, v]) => `${k} ${v}`);
  const sorted = frames.slice(1).sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? 0;
  console.log(`canvas page ${count} nodes: longest task ${longest.toFixed(1)} ms, frame p95 ${p95.toFixed(1)} ms (longest task per step, ms: ${steps.join(', ')}; frames over 25 ms per step: ${late.join(', ')} of ${frames.length})`);
  return { longest, p95 };
}

const sim = await startSimulator();
const host = await startBrowserHost();
const browser = await startBrowser({ sim });
try {
  const page = await browser.newPage();
  await page.goto(host.pageUrl);
  await logIn(page);
  await page.getByRole('button', { name: '切换到画布' }).click();
  const small = await measure(page, host, 200);
  const large = await measure(page, host, 2000);
  const line = (what, value, target) => console.log(`ratio|${what}|${value.toFixed(2)}|${target.toFixed(2)}|<=`);
  line('canvas page longest task / 50 ms (2,000 nodes)', large.longest / 50, 1.0);
  line('canvas page frame p95, 2,000 / 200 nodes', small.p95 > 0 ? large.p95 / small.p95 : 0, 1.5);
} finally {
  await browser.stop();
  await host.stop();
  await sim.stop();
}
