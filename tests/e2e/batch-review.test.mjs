// A batch run from the page that goes on without its quote, failed starts whose texts hold addresses, reviewing a
// card whose save fails, the compare viewer of a finished card, and recent batches: a run without a task opened
// twice, a run deleted while its task and files stay, and a large ended run read in stretches.
//
// The page's socket runs through `routeInvocations`, which answers a chosen call with a failure instead of the
// host: that is how a save, a read or a start fails on cue while everything else reaches the real core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { creditPill, workspace } from './frame.mjs';
import { batchReady, folders, logLine, logLines, openBatchPage, openLog, routeInvocations, setPaths } from './batch-pages.mjs';

let sim;
let host;
let browser;
let page;
let net;
let first;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, { beforeLoad: async (p) => (net = await routeInvocations(p)) });
  await openLog(page);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const status = () => page.getByTestId('batch-status');
const cards = () => page.getByTestId('batch-card');
const card = (name) => cards().filter({ has: page.locator('.marlix-batch-card-name', { hasText: name }) });
const tasks = () => page.getByTestId('batch-task');
const recentRow = (outputDir) => page.locator(`[data-testid=recent-batch][title="${outputDir}"]`);
const storedItems = async (runId) => (await host.call('get_batch_items', { batchRunId: runId })).value;

test('a failing quote: the run goes on, without the credit warning a quote would have given', async () => {
  // Two photos cost 4: with 3 credits a quote would warn, and the server bills the first and refuses the second.
  await sim.account({ username: 'demo', credits: 3 });
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  await creditPill(page).filter({ hasText: /^\s*3\s*$/ }).waitFor();
  await openLog(page);
  const { input, output } = folders(['a.png', 'b.png'], 'marlix-batch-review-');
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill('把背景换成浅灰');
  await sim.script({ route: 'generate.quote', status: 503, json: { detail: '报价服务不可用' }, times: 1 });
  await page.getByRole('button', { name: '开始处理' }).click();
  await logLine(page, '处理完成！成功 1，失败 1');

  const quotes = await sim.log({ route: 'generate.quote' });
  assert.deepEqual(
    quotes.map((q) => q.status),
    [503],
  );
  const lines = await logLines(page);
  assert.ok(lines.includes('发现 2 张图片，开始批量处理'), lines.join('\n'));
  assert.equal(lines.filter((l) => l.startsWith('警告：')).length, 0, lines.join('\n'));
  assert.ok(!lines.some((l) => l.includes('报价服务不可用')), 'the quote failure itself is not a run failure');
  // Read back once the run has answered.
  await status().filter({ hasText: /^已完成 1\/2 · / }).waitFor();
  const runId = (await host.call('get_batch_runs', { limit: 1 })).value[0].id;
  first = { runId, input, output };
  await sim.account({ username: 'demo', credits: 1000 });
});

test('review: a save that fails puts the mark back and says so; the next one is kept', async () => {
  assert.ok(first, 'the run of the journey before');
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 1 · 失败 1' }).waitFor();
  const done = (await storedItems(first.runId)).find((i) => i.status === 'completed');
  const marked = card(done.fileName);

  net.failNext('set_batch_item_review_status', '数据库已锁定');
  const refused = net.nextReply('set_batch_item_review_status');
  await marked.getByRole('button', { name: '满意', exact: true }).click();
  assert.equal((await refused).ok, false);
  await logLine(page, '审片状态保存失败：数据库已锁定');
  await marked.locator('.marlix-badge').filter({ hasText: '未审片' }).waitFor();
  await page.getByRole('tab', { name: '满意 0', exact: true }).waitFor();
  assert.equal((await storedItems(first.runId)).find((i) => i.id === done.id).reviewStatus, 'unreviewed');

  const kept = net.nextReply('set_batch_item_review_status');
  await marked.getByRole('button', { name: '不满意', exact: true }).click();
  assert.equal((await kept).ok, true);
  await page.getByRole('tab', { name: '不满意 1', exact: true }).waitFor();
  assert.equal((await storedItems(first.runId)).find((i) => i.id === done.id).reviewStatus, 'rejected');
});

test('an in-place retry of the failed card: marked as the first retry on its card, then done in the same place', async () => {
  assert.ok(first, 'the run of the journey before');
  const failed = (await storedItems(first.runId)).find((i) => i.status === 'failed');
  const retried = card(failed.fileName);
  await retried.getByRole('checkbox').check();
  // The core's first event would replace the page's own mark at once: the start is kept back until it is seen.
  const held = net.holdNext('start_processing');
  await page.getByRole('button', { name: '重试', exact: true }).click();
  const letGo = await held;
  await retried.locator('.marlix-batch-status').filter({ hasText: new RegExp(`^重试中 · 第 ${failed.retryCount + 1} 次$`) }).waitFor();
  await status().filter({ hasText: /^重试中 · / }).waitFor();
  letGo();
  await logLine(page, '重试完成！成功 1，失败 0');
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 2 · 失败 0' }).waitFor();
  assert.equal(await cards().count(), 2);
  const items = await storedItems(first.runId);
  assert.equal(items.length, 2);
  assert.equal(items.find((i) => i.id === failed.id).status, 'completed');
});

/** The displayed rectangle of the viewer's top image, relative to its well. */
async function shownRect() {
  return page.evaluate(() => {
    const images = document.querySelectorAll('[data-testid=viewer-well] img');
    const img = images[images.length - 1];
    const px = (v) => parseFloat(v);
    const { left, top, width, height, clipPath } = img.style;
    return { left: px(left), top: px(top), width: px(width), height: px(height), clip: clipPath };
  });
}

test('the compare viewer: zoom by buttons, keys and wheel, panning within the image, the split line', async () => {
  assert.ok(first, 'the run of the journey before');
  const done = (await storedItems(first.runId)).find((i) => i.status === 'completed');
  await card(done.fileName).locator('.marlix-batch-well').nth(1).locator('img').waitFor();
  await card(done.fileName).locator('.marlix-batch-well').nth(1).click();
  const viewer = page.getByRole('dialog');
  const well = page.getByTestId('viewer-well');
  // Both sides shown, one over the other.
  await well.locator('img').nth(1).waitFor();
  // The chip reads the true scale, the shown width against the photo's 48 pixels: a zoom of the fitted view by
  // `factor` reads the fitted scale times that.
  await page.waitForFunction(() => {
    const images = document.querySelectorAll('[data-testid=viewer-well] img');
    return images.length > 1 && parseFloat(images[images.length - 1].style.width) > 0;
  });
  const fitted = await shownRect();
  assert.equal(fitted.clip, 'inset(0px 0px 0px 50%)');
  const scaleText = (factor) => `${Math.round(((fitted.width * factor) / 48) * 100)}%`;
  const zoomChip = (factor) =>
    page.getByTestId('viewer-chip').filter({ hasText: new RegExp(`^${scaleText(factor)}$`) }).waitFor();
  assert.notEqual(scaleText(1), '100%', 'the small photo is shown enlarged when fitted');
  await zoomChip(1);

  await viewer.getByRole('button', { name: '放大' }).click();
  await zoomChip(1.22);
  await page.keyboard.press('+');
  await zoomChip(1.22 * 1.22);
  await page.keyboard.press('-');
  await zoomChip(1.22);
  await page.keyboard.press('0');
  await zoomChip(1);
  assert.deepEqual(await shownRect(), fitted);
  // The photo is smaller than the well: one to one is the fitted view.
  await page.keyboard.press('1');
  await zoomChip(1);

  const box = await well.boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.wheel(0, -100);
  await zoomChip(1.22);
  await page.mouse.wheel(0, -100);
  await zoomChip(1.22 * 1.22);
  const zoomed = await shownRect();
  assert.ok(zoomed.height > box.height, 'the zoomed photo is taller than the well');

  // Panning: the photo follows the pointer on the axis where it overflows the well and stays centred on the other
  // (narrower than the well); dragged far, its edge stops at the well's edge.
  // Off the split line, which runs down the middle and would be dragged instead.
  const grip = { x: box.x + zoomed.left + zoomed.width / 4, y: centre.y };
  await page.mouse.move(grip.x, grip.y);
  await page.mouse.down();
  await page.mouse.move(grip.x + 40, grip.y + 30, { steps: 4 });
  await page.waitForFunction((top) => {
    const images = document.querySelectorAll('[data-testid=viewer-well] img');
    return parseFloat(images[images.length - 1].style.top) !== top;
  }, zoomed.top);
  const panned = await shownRect();
  assert.ok(Math.abs(panned.top - (zoomed.top + 30)) < 0.5, JSON.stringify({ zoomed, panned }));
  if (zoomed.width < box.width) assert.equal(panned.left, zoomed.left);
  await page.mouse.move(grip.x + 40, grip.y + 2000, { steps: 4 });
  await page.waitForFunction(() => {
    const images = document.querySelectorAll('[data-testid=viewer-well] img');
    return parseFloat(images[images.length - 1].style.top) === 0;
  });
  await page.mouse.up();
  await page.keyboard.press('0');
  await zoomChip(1);

  // The split line: arrow keys move it by 2, dragging puts it under the pointer, reset brings it back to 50.
  const clip = (percent) =>
    page.waitForFunction((want) => {
      const images = document.querySelectorAll('[data-testid=viewer-well] img');
      return images[images.length - 1].style.clipPath === want;
    }, `inset(0px 0px 0px ${percent}%)`);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await clip(46);
  await page.keyboard.press('ArrowRight');
  await clip(48);
  const knob = await page.getByTestId('viewer-split').boundingBox();
  const rect = await shownRect();
  await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
  await page.mouse.down();
  // A quarter of the way across the shown photo.
  await page.mouse.move(box.x + rect.left + rect.width / 4, knob.y + knob.height / 2, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => {
    const images = document.querySelectorAll('[data-testid=viewer-well] img');
    const m = /inset\(0px 0px 0px ([\d.]+)%\)/.exec(images[images.length - 1].style.clipPath);
    return m && Math.abs(Number(m[1]) - 25) < 1;
  });
  await viewer.getByRole('button', { name: '重置分割线' }).click();
  await clip(50);

  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
});

test('recent batches: a run without a task opened twice gives one history task; a deleted run leaves its files', async () => {
  assert.ok(first, 'the run of the journey before');
  // A second run whose task is then deleted: only the recent batches know it.
  await page.getByRole('button', { name: '新建' }).click();
  await page.getByTestId('batch-task-title').filter({ hasText: '澜影任务 2' }).waitFor();
  const second = folders(['c.png'], 'marlix-batch-review-');
  await setPaths(page, second.input, second.output);
  await page.getByLabel('Prompt').fill('去掉阴影');
  await page.getByRole('button', { name: '开始处理' }).click();
  await logLine(page, '处理完成！成功 1，失败 0');
  const runs = (await host.call('get_batch_runs', { limit: 10 })).value;
  const secondId = runs.find((r) => r.inputDir === second.input).id;
  const secondTask = page.locator('[data-testid=batch-task].marlix-is-active');
  assert.equal(await secondTask.count(), 1);
  await secondTask.getByRole('button', { name: '删除' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确定' }).click();
  await logLine(page, '已删除澜影任务：spring');
  assert.equal(await tasks().count(), 1);

  const toggle = page.getByRole('button', { name: /^最近批次 \d+条$/ });
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  const secondRow = recentRow(second.output);
  await secondRow.click();
  await tasks().filter({ hasText: `spring · ` }).waitFor();
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 1 · 失败 0' }).waitFor();
  await secondRow.click();
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 1 · 失败 0' }).waitFor();
  assert.equal(await tasks().count(), 2, 'one history task however often the run is opened');

  // Deleting the first run: its task becomes a draft, the files it wrote stay.
  const written = readdirSync(first.output);
  assert.ok(written.length > 0);
  await recentRow(first.output).getByRole('button', { name: '删除最近批次' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确定' }).click();
  await recentRow(first.output).waitFor({ state: 'detached' });
  const firstTask = tasks().filter({ hasNotText: ' · ' });
  await firstTask.filter({ hasText: '草稿' }).waitFor();
  assert.deepEqual(readdirSync(first.output), written);
  for (const name of written) assert.ok(existsSync(join(first.output, name)));
  const left = (await host.call('get_batch_runs', { limit: 10 })).value.map((r) => r.id);
  assert.deepEqual(left, [secondId]);
});

test('a failed start whose text holds an address: the address never reaches the log', async () => {
  assert.ok(first, 'the run of the journey before');
  const cases = [
    // Worded with the address hidden, and nothing technical left.
    { error: '上游拒绝 https://gw.example.com/v1/run?key=abc 请稍后', line: '处理失败：上游拒绝 [链接已隐藏] 请稍后' },
    // Worded with the address hidden, and then the whole line replaced for what is still technical in it.
    { error: 'HTTP 502 from https://gw.example.com/v1/run', line: '正在处理，请稍候...' },
  ];
  for (const { error, line } of cases) {
    net.failNext('start_processing', error);
    const sent = net.nextReply('start_processing');
    const readBack = net.nextReply('get_batch_items');
    await page.getByRole('button', { name: '开始处理' }).click();
    assert.equal((await sent).ok, false);
    await logLine(page, line);
    // The run the core never saw, read back afterwards, leaves the failure on the status line.
    await readBack;
    await status().filter({ hasText: /^出错 · / }).waitFor();
    const lines = await logLines(page);
    assert.equal(lines.at(-1), line, lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('gw.example.com')), lines.join('\n'));
  }
  await tasks().filter({ hasText: 'spring' }).filter({ hasText: '失败' }).waitFor();
});

test('a large ended run opened from the recent batches: read in stretches and shown whole; a failed stretch shows no part', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'marlix-batch-large-'));
  await host.testRoute('plant-run', { runId: 'vorel-large', count: 2001, dir });
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  await openLog(page);
  const toggle = page.getByRole('button', { name: /^最近批次 \d+条$/ });
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  const loaded = page.getByTestId('batch-loaded');

  net.clear();
  await recentRow(dir).click();
  await loaded.filter({ hasText: /^已加载 2001\/2001 · 处理中 0 · 完成 2001 · / }).waitFor();
  // The page may have opened the newest run on its own after the reload as well: every read of it is a stretch.
  const stretches = [
    { batchRunId: 'vorel-large', offset: 0, limit: 2000 },
    { batchRunId: 'vorel-large', offset: 2000 },
  ];
  const reads = net.calls('get_batch_items').map((c) => c.args);
  assert.deepEqual([...new Set(reads.map((a) => JSON.stringify(a)))].sort(), stretches.map((a) => JSON.stringify(a)).sort());
  const grid = page.getByTestId('batch-grid');
  await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await card('photo-2000.jpg').waitFor();

  // Opened again with its second stretch failing: the log says so, and the first stretch is not shown alone.
  net.failNext('get_batch_items', '数据库繁忙', (args) => args.offset === 2000);
  await recentRow(dir).click();
  await logLine(page, '加载澜影任务明细失败：数据库繁忙');
  assert.match(await loaded.textContent(), /^已加载 0/);
});
