// A batch run from the page through the real host and core against the simulator: the first task's folders and
// prompt, the start, live cards, the count and the run log in order, the finished grid; then the refusals before
// a run, a failing item, review with its rollback, filters, a recent batch opened twice and deleted, and an asset
// task file with its previews and its generation two at a time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { screenshots, workspace } from './frame.mjs';
import {
  folders,
  logLines as pageLogLines,
  openBatchPage,
  openLog as openPageLog,
  png,
  setPaths as setPagePaths,
  watchInvocations,
} from './batch-pages.mjs';

let sim;
let host;
let browser;
let page;
let invocations;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, { beforeLoad: (p) => (invocations = watchInvocations(p)) });
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const status = () => page.getByTestId('batch-status');

const setPaths = (input, output) => setPagePaths(page, input, output);
const openLog = () => openPageLog(page);
const logLines = () => pageLogLines(page);

test('a folder run from the first task: request bodies, live cards, the count, the log in order', async () => {
  const tasks = page.getByTestId('batch-task');
  await tasks.filter({ hasText: '澜影任务 1' }).waitFor();
  assert.equal(await tasks.count(), 1);

  // Refusals before anything is sent.
  await page.getByRole('button', { name: '日志' }).click();
  await page.getByRole('button', { name: '开始处理' }).click();
  await page.getByTestId('batch-log').filter({ hasText: '请先设置输入和输出文件夹' }).waitFor();
  const { input, output } = folders(['a.png', 'b.png']);
  await setPaths(input, output);
  // The default name follows the input folder.
  await tasks.filter({ hasText: 'spring' }).waitFor();
  await page.getByRole('button', { name: '开始处理' }).click();
  await page.getByTestId('batch-log').filter({ hasText: '请填写 Prompt 提示词或选择官方特调' }).waitFor();

  await sim.clearLog();
  await page.getByLabel('Prompt').fill('把背景换成浅灰');
  await page.getByRole('button', { name: '开始处理' }).click();
  await status().filter({ hasText: '完成 2/2' }).waitFor({ timeout: 60000 });

  const submissions = await sim.log({ route: 'generate.task' });
  assert.equal(submissions.length, 2);
  for (const entry of submissions) {
    assert.equal(entry.json.prompt, '把背景换成浅灰');
    assert.equal(entry.json.aspect_ratio, '1:1');
  }
  const quotes = await sim.log({ route: 'generate.quote' });
  assert.equal(quotes.length, 1);
  assert.equal(quotes[0].json.image_count, 2);

  const cards = page.getByTestId('batch-card');
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 2 · 失败 0' }).waitFor();
  assert.equal(await cards.count(), 2);
  await cards.first().locator('img').nth(1).waitFor();

  const lines = await logLines();
  const order = ['使用后端：', '发现 2 张图片，开始批量处理', '当前并发：1', '诊断追踪：vorel-run-', '处理完成！成功 2，失败 0'];
  let at = -1;
  for (const start of order) {
    const i = lines.findIndex((l, n) => n > at && l.startsWith(start));
    assert.ok(i > at, `${start} after line ${at} in ${JSON.stringify(lines)}`);
    at = i;
  }
  assert.equal(lines.filter((l) => / ✓$/.test(l)).length, 2);
  assert.ok(existsSync(output));
  await screenshots(page, 'batch-run-finished');

  // The stored form survives a reload: the task with its run, the prompt.
  await page.reload();
  await workspace(page).waitFor();
  await tasks.filter({ hasText: 'spring' }).filter({ hasText: '有结果' }).waitFor();
  assert.equal(await page.getByLabel('Prompt').inputValue(), '把背景换成浅灰');
});

test('review: a mark is kept, bulk marks apply to the selected cards, the filters count them', async () => {
  const cards = page.getByTestId('batch-card');
  await cards.first().waitFor();
  await cards.first().getByRole('button', { name: '满意', exact: true }).click();
  await page.getByRole('tab', { name: '满意 1' }).waitFor();
  await page.getByRole('button', { name: '全选当前' }).click();
  await page.getByTestId('batch-selected').filter({ hasText: '已选 2' }).waitFor();
  await page.locator('.marlix-batch-bulk').getByRole('button', { name: '不满意', exact: true }).click();
  await page.getByRole('tab', { name: '不满意 2' }).waitFor();
  await page.reload();
  await workspace(page).waitFor();
  await page.getByRole('tab', { name: '不满意 2' }).waitFor();
});

test('recent batches: opened twice gives one history task; deleted, its tasks become drafts and files stay', async () => {
  await page.getByRole('button', { name: /最近批次 1条/ }).click();
  const row = page.getByTestId('recent-batch').first();
  await row.click();
  await row.click();
  const tasks = page.getByTestId('batch-task');
  // The run's own task points at it already: no history task is made.
  assert.equal(await tasks.count(), 1);
  await row.getByRole('button', { name: '删除最近批次' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确定' }).click();
  await tasks.filter({ hasText: '未运行' }).waitFor();
  await tasks.filter({ hasText: '草稿' }).waitFor();
  await page.getByTestId('recent-batches').waitFor({ state: 'detached' });
  await page.getByTestId('batch-loaded').filter({ hasText: /^已加载 0$/ }).waitFor();
});

test('a failing item, then its in-place retry on the same card', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  await page.getByTestId('batch-task-title').filter({ hasText: '澜影任务 2' }).waitFor();
  const { input, output } = folders(['c.png', 'd.png']);
  await setPaths(input, output);
  await page.getByLabel('Prompt').fill('去掉阴影');
  await openLog();
  // An item tries three times before it fails; one at a time (the new task's concurrency), all three refusals
  // meet the first photo.
  await sim.script({ route: 'generate.task', status: 500, json: { detail: '上游繁忙' }, times: 3 });
  await page.getByRole('button', { name: '开始处理' }).click();
  await page.getByTestId('batch-log').filter({ hasText: '处理完成！成功 1，失败 1' }).waitFor({ timeout: 60000 });
  const failed = page.getByTestId('batch-card').filter({ hasText: '失败' });
  await failed.waitFor();
  await screenshots(page, 'batch-failed-card');

  // The retry's waiting mark is the page's own until the core's first event, which says "generating" as soon as
  // the item passes the start gate: no simulator delay holds it, so the retry shows by the same card ending done.
  await failed.getByRole('checkbox').check();
  await page.getByRole('button', { name: '重试', exact: true }).click();
  await page.getByTestId('batch-log').filter({ hasText: '重试完成！成功 1，失败 0' }).waitFor({ timeout: 60000 });
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 2 · 失败 0' }).waitFor();
  assert.equal(await page.getByTestId('batch-card').count(), 2);
});

/** The most requests of the entries that were open at one moment. */
function mostAtOnce(entries) {
  const edges = entries.flatMap((e) => [
    [e.arrived_ms, 1],
    [e.completed_ms, -1],
  ]);
  edges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let open = 0;
  let most = 0;
  for (const [, step] of edges) most = Math.max(most, (open += step));
  return most;
}

test('an asset task file: blocked, done and ready cards, all generated two at a time, a version switch', async () => {
  const root = mkdtempSync(join(tmpdir(), 'marlix-assets-'));
  const out = join(root, 'out');
  mkdirSync(out);
  png(join(out, 'done.png'), 32, 32, [200, 40, 40]);
  png(join(root, 'ref.png'), 32, 32, [40, 200, 40]);
  const lines = [
    { asset: '主角', type: 'character', model: 'gpt-image-2', quality: '2k', prompt: '主角立绘', output: join(out, 'hero.png'), references: [join(root, 'ref.png')] },
    { asset: '缺图', type: 'prop', model: 'gpt-image-2', prompt: '缺参考', output: join(out, 'blocked.png'), references: [join(root, 'missing.png')] },
    { asset: '已有', type: 'scene', model: 'gpt-image-2', prompt: '已有场景', output: join(out, 'done.png'), references: [] },
    ...['甲', '乙', '丙'].map((n) => ({ asset: n, type: 'prop', model: 'gpt-image-2', prompt: `道具${n}`, output: join(out, `${n}.png`), references: [] })),
  ];
  const file = join(root, '角色资产.jsonl');
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');

  await openLog();
  // The asset task takes the form's concurrency.
  await page.getByRole('button', { name: '并发数' }).click();
  await page.getByRole('option', { name: '2', exact: true }).click();
  invocations.clear();
  await host.testRoute('dialogs', { answers: [file] });
  await page.getByRole('button', { name: '导入 JSONL 资产' }).click();
  await page.getByTestId('batch-log').filter({ hasText: '已导入 JSONL 资产任务：6 张，1 张等待参考图，1 张输出已存在' }).waitFor();
  const cards = page.getByTestId('asset-card');
  assert.equal(await cards.count(), 6);
  await cards.filter({ hasText: '缺图' }).filter({ hasText: '参考图缺失' }).waitFor();
  await cards.filter({ hasText: '已有' }).filter({ hasText: '已完成' }).waitFor();
  await page.getByTestId('asset-editor').waitFor();
  // The missing reference says so on its card; the reference shown on the first card and in its editor at once,
  // and the result that was there before, are each thumbnailed once.
  await cards.filter({ hasText: '缺图' }).locator('.marlix-asset-ref').getByText('文件不存在', { exact: true }).waitFor();
  await cards.filter({ hasText: '主角' }).locator('.marlix-asset-ref img').waitFor();
  await page.getByTestId('asset-editor').locator('.marlix-asset-ref img').waitFor();
  await cards.filter({ hasText: '已有' }).locator('.marlix-asset-well img').waitFor();
  const thumbnails = {};
  for (const call of invocations.calls('preview_thumbnail')) thumbnails[call.args.path] = (thumbnails[call.args.path] ?? 0) + 1;
  assert.deepEqual(thumbnails, { [join(root, 'ref.png')]: 1, [join(root, 'missing.png')]: 1, [join(out, 'done.png')]: 1 });
  await screenshots(page, 'batch-asset-editor');

  await sim.clearLog();
  // Each submission is held a moment, so that overlapping ones are open together.
  const held = await sim.script({ route: 'generate.task', delay_ms: 300, times: null });
  await page.getByRole('button', { name: '生成全部' }).first().click();
  await page.getByTestId('batch-log').filter({ hasText: '资产生成完成：成功 5，失败 0' }).waitFor({ timeout: 60000 });
  await sim.control('DELETE', `/__sim/scenarios/${held[0]}`);
  const submissions = await sim.log({ route: 'generate.task', done: 1 });
  assert.equal(submissions.length, 5);
  assert.equal(mostAtOnce(submissions), 2);
  await status().filter({ hasText: '资产完成 5/5' }).waitFor();
  assert.ok(existsSync(join(out, 'hero.png')));

  // The first card has its generated version; the card that was there before has two, and the first goes back.
  await cards.filter({ hasText: '已有' }).click();
  const versions = page.getByTestId('asset-versions');
  await versions.filter({ hasText: '版本库 2个版本' }).waitFor();
  await versions.getByRole('button', { name: /v01/ }).click();
  await page.getByTestId('batch-log').filter({ hasText: '已切换 已有 输出位为 v01' }).waitFor();
});
