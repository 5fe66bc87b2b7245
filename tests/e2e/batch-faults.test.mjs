// The batch page as a user meets it after runs that did not simply finish: a failed item says what the server
// said, an in-place retry keeps the run's total and the task's status follows it, stopped runs read stopped in the
// task list, forced stops are logged as stops, times are local, and a single-frame confirmation and rollback of
// an ended run's result show on its card at once.
//
// The browser's local time is China's, eight hours from the database's UTC stamps.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import {
  folders,
  holdGenerations as hold,
  logLine,
  logLines,
  openBatchPage,
  openLog,
  releaseGenerations as release,
  setPaths,
} from './batch-pages.mjs';

const ZONE = 'Asia/Shanghai';

let sim;
let host;
let browser;
let page;
let first;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim, timezoneId: ZONE });
  page = await openBatchPage(browser, host, sim);
  await openLog(page);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const cards = () => page.getByTestId('batch-card');
const card = (name) => cards().filter({ has: page.locator('.marlix-batch-card-name', { hasText: name }) });
const loaded = () => page.getByTestId('batch-loaded');
// Every task here is named after its folder "spring": each is told by its prompt.
const taskOf = (prompt) => page.getByTestId('batch-task').filter({ has: page.locator('.marlix-batch-task-sub', { hasText: prompt }) });
const taskBadge = (prompt) => taskOf(prompt).locator('.marlix-badge');
const storedItems = async (runId) => (await host.call('get_batch_items', { batchRunId: runId })).value;

const holdGenerations = () => hold(sim);
const releaseGenerations = () => release(sim);

async function newTask(names, prompt) {
  await page.getByRole('button', { name: '新建' }).click();
  const { input, output } = folders(names, 'marlix-batch-faults-');
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill(prompt);
  return { input, output, name: prompt };
}

test('a failed item keeps the user wording with the server text in its log line; its retry keeps the total and the task follows', async () => {
  const task = await newTask(['a.png', 'b.png', 'c.png', 'd.png'], '换成白底');
  // One at a time (a new task's concurrency), all three refusals meet the first photo.
  await sim.script({ route: 'generate.task', status: 500, json: { error: '上游繁忙，请稍后再试' }, times: 3 });
  await page.getByRole('button', { name: '开始处理' }).click();
  await logLine(page, '处理完成！成功 3，失败 1');
  const runId = (await host.call('get_batch_runs', { limit: 1 })).value[0].id;
  first = { runId, task };
  const failed = card('a.png');
  await failed.locator('.marlix-batch-status').filter({ hasText: '失败' }).waitFor();
  const lines = await logLines(page);
  const failure = lines.find((l) => l.startsWith('[1/4] a.png ✗'));
  assert.ok(failure?.includes('上游繁忙，请稍后再试'), `the server's text is in the log line: ${lines.join('\n')}`);
  const [stored] = (await storedItems(runId)).filter((i) => i.fileName === 'a.png');
  assert.ok(stored.errorMessage && !stored.errorMessage.includes('上游繁忙'), 'the card keeps the user wording');
  await failed.getByText(stored.errorMessage).waitFor();
  await taskBadge(task.name).filter({ hasText: /^失败$/ }).waitFor();

  await failed.getByRole('checkbox').check();
  await page.getByRole('button', { name: '重试', exact: true }).click();
  await logLine(page, '重试完成！成功 1，失败 0');
  await loaded().filter({ hasText: /^已加载 4\/4 · 处理中 0 · 完成 4 · 失败 0/ }).waitFor();
  // The task reads as its run now stands.
  await taskBadge(task.name).filter({ hasText: /^已完成$/ }).waitFor();
});

test('the recent batches show the run time in local time, not the database stamp read as local', async () => {
  assert.ok(first, 'the run of the journey before');
  const [run] = (await host.call('get_batch_runs', { limit: 1 })).value;
  assert.match(run.createdAt, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/, 'the database writes its stamp in UTC without a zone');
  const local = new Intl.DateTimeFormat('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
    timeZone: ZONE,
  }).format(new Date(`${run.createdAt.replace(' ', 'T')}Z`));
  const toggle = page.getByRole('button', { name: /^最近批次 \d+条$/ });
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  await page.getByTestId('recent-batch').first().filter({ hasText: local }).waitFor();
  await toggle.click();
});

test('a stopped run reads stopped in the task list as in the header', async () => {
  await holdGenerations();
  await sim.clearLog();
  const task = await newTask(['s1.png', 's2.png', 's3.png'], '去掉背景杂物');
  await page.getByRole('button', { name: '开始处理' }).click();
  await sim.waitFor('generate.sync', 1, 60000);
  await page.getByRole('button', { name: '停止：等待当前任务完成' }).click();
  await logLine(page, '已发送停止指令，将等待当前正在进行的任务完成...');
  await releaseGenerations();
  await logLine(page, '处理完成！成功 1，失败 0');
  await page.getByTestId('batch-status').filter({ hasText: /^已停止 1\/3 · / }).waitFor();
  await taskBadge(task.name).filter({ hasText: /^已停止$/ }).waitFor();
});

test('items ended by a forced stop are logged as stopped, not as failures to take to support', async () => {
  await holdGenerations();
  await sim.clearLog();
  const task = await newTask(['f1.png', 'f2.png'], '换成秋天');
  await page.getByRole('button', { name: '开始处理' }).click();
  await sim.waitFor('generate.sync', 1, 60000);
  await page.getByRole('button', { name: '强制停止当前任务' }).click();
  const ask = page.getByRole('alertdialog');
  await ask.getByRole('button', { name: '确定' }).click();
  await logLine(page, '已发送强制停止指令，正在丢弃当前任务...');
  await logLine(page, '处理完成！成功 0，失败');
  const lines = await logLines(page);
  assert.ok(lines.some((l) => /^\[1\/2\] f1\.png ✗ 已停止$/.test(l)), lines.join('\n'));
  assert.ok(!lines.some((l) => l.includes('处理失败，请导出诊断包联系支持')), lines.join('\n'));
  await taskBadge(task.name).filter({ hasText: /^已停止$/ }).waitFor();
  await releaseGenerations();
});

test("a single-frame confirmation and rollback of an ended run's result show on its card at once", async () => {
  assert.ok(first, 'the run of the first journey');
  const singleFrame = page.locator('[data-mode=single-frame]');
  await taskOf(first.task.name).click();
  const item = card('b.png');
  await item.waitFor();
  await item.getByRole('button', { name: '不满意', exact: true }).click();
  await item.locator('.marlix-badge').filter({ hasText: /^不满意$/ }).waitFor();
  await item.getByRole('checkbox').check();
  await page.locator('.marlix-batch-bulk').getByRole('button', { name: '结果到单帧' }).click();
  await singleFrame.locator('[data-testid=sf-task].marlix-is-active').filter({ hasText: 'b.png' }).waitFor();
  await singleFrame.getByRole('button', { name: /^(生成当前|追加生成)$/ }).click();
  const candidate = singleFrame.getByTestId('sf-candidate').first();
  await candidate.getByRole('button', { name: '确认替换' }).and(page.locator(':enabled')).waitFor({ timeout: 60000 });
  await candidate.getByRole('button', { name: '确认替换' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确定' }).click();
  await singleFrame.getByTestId('sf-status').filter({ hasText: '已确认候选并替换澜影结果' }).waitFor();

  // Without a reload the batch card reads the confirmation.
  await page.getByRole('button', { name: '切换到澜影' }).click();
  await item.locator('.marlix-batch-status').filter({ hasText: /^已返修/ }).waitFor();
  await item.locator('.marlix-badge').filter({ hasText: /^满意$/ }).waitFor();

  // Rolled back to the output from before the rework, the card reads as before the confirmation: done, not liked.
  await page.getByRole('button', { name: '切换到单帧' }).click();
  await singleFrame.getByTestId('sf-version').first().getByRole('button', { name: '回滚' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '确定' }).click();
  await singleFrame.getByTestId('sf-status').filter({ hasText: '已回滚澜影结果' }).waitFor();
  await page.getByRole('button', { name: '切换到澜影' }).click();
  await item.locator('.marlix-batch-status').filter({ hasText: /^已完成/ }).waitFor();
  await item.locator('.marlix-badge').filter({ hasText: /^不满意$/ }).waitFor();
  const [stored] = (await storedItems(first.runId)).filter((i) => i.fileName === 'b.png');
  assert.deepEqual([stored.status, stored.reviewStatus], ['completed', 'rejected']);
});
