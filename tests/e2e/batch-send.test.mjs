// A finished batch taken further: a failed and a done card sent to single-frame give one task, a result sent to the
// canvas becomes a node there. Then the cards' previews after files moved and vanished behind the record's back:
// the moved original is found in "已处理" and its record repaired, the missing result says so, and each path is
// thumbnailed once however often its card is drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { workspace } from './frame.mjs';
import { batchReady, folders, logLine, openBatchPage, openLog, setPaths, watchInvocations } from './batch-pages.mjs';

let sim;
let host;
let browser;
let page;
let invocations;
let run;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, { beforeLoad: (p) => (invocations = watchInvocations(p)) });
  await openLog(page);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const cards = () => page.getByTestId('batch-card');
const card = (name) => cards().filter({ has: page.locator('.marlix-batch-card-name', { hasText: name }) });
const storedItems = async (runId) => (await host.call('get_batch_items', { batchRunId: runId })).value;

test('sending on: a failed and a done card give one single-frame task; a result goes to the canvas', async () => {
  const { input, output } = folders(['a.png', 'b.png'], 'marlix-batch-send-');
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill('提亮肤色');
  // One at a time, all three refusals meet the first photo: it fails, the second is done.
  await sim.script({ route: 'generate.task', status: 500, json: { detail: '上游繁忙' }, times: 3 });
  await page.getByRole('button', { name: '开始处理' }).click();
  await logLine(page, '处理完成！成功 1，失败 1');
  await page.getByTestId('batch-loaded').filter({ hasText: '完成 1 · 失败 1' }).waitFor();
  const runId = (await host.call('get_batch_runs', { limit: 1 })).value[0].id;
  const items = await storedItems(runId);
  const done = items.find((i) => i.fileName === 'b.png');
  const failed = items.find((i) => i.fileName === 'a.png');
  run = { runId, input, output, done, failed };

  await page.getByRole('button', { name: '全选当前' }).click();
  await page.getByTestId('batch-selected').filter({ hasText: '已选 2' }).waitFor();
  const created = invocations.nextReply('create_single_frame_tasks_from_batch');
  await page.locator('.marlix-batch-bulk').getByRole('button', { name: '结果到单帧' }).click();
  assert.equal((await created).ok, true);
  const [sent] = invocations.calls('create_single_frame_tasks_from_batch');
  assert.equal(sent.args.payloads.length, 1);
  const payload = sent.args.payloads[0];
  assert.deepEqual(Object.keys(payload), [
    'sendMode',
    'batchRunId',
    'batchItemId',
    'fileName',
    'originalPath',
    'currentResultPath',
    'outputTargetPath',
    'officialSpecialId',
    'officialSpecialName',
    'prompt',
    'backend',
    'model',
    'aspectRatio',
    'imageSize',
  ]);
  assert.deepEqual(
    { ...payload, model: undefined },
    {
      sendMode: 'result',
      batchRunId: runId,
      batchItemId: done.id,
      fileName: 'b.png',
      originalPath: done.originalPath,
      currentResultPath: done.outputPath,
      outputTargetPath: done.outputPath,
      officialSpecialId: null,
      officialSpecialName: null,
      prompt: '提亮肤色',
      backend: 'xais',
      model: undefined,
      aspectRatio: '1:1',
      imageSize: payload.imageSize,
    },
  );
  // The shell shows the new task in the single-frame mode; the batch selection is gone.
  const singleFrame = page.locator('[data-mode=single-frame]');
  await singleFrame.getByTestId('sf-task').filter({ hasText: '来自澜影' }).first().waitFor();
  await singleFrame.locator('[data-testid=sf-task].marlix-is-active').filter({ hasText: 'b.png' }).waitFor();
  await page.getByRole('button', { name: '切换到澜影' }).click();
  await logLine(page, '结果到单帧完成：1 个单帧任务');
  await page.getByTestId('batch-selected').filter({ hasText: '已选 0' }).waitFor();

  // The failed card has no result for the canvas.
  assert.equal(await card('a.png').getByRole('button', { name: '送到画布' }).isDisabled(), true);
  const canvas = page.locator('[data-mode=canvas]');
  await card('b.png').getByRole('button', { name: '送到画布' }).click();
  await canvas.locator('.marlix-canvas-notice').filter({ hasText: '作品已加入画布' }).waitFor();
  assert.equal(await canvas.isVisible(), true);
  assert.equal(await canvas.locator('.react-flow__node').count(), 1);
  await page.getByRole('button', { name: '切换到澜影' }).click();
});

test('previews: a moved original is found and its record repaired, a missing result says so, one thumbnail each', async () => {
  assert.ok(run, 'the run of the journey before');
  const { runId, input, done, failed } = run;
  // Back from the canvas, the cards drawn again check their files. That must end before the files move behind
  // their back: else the page about to be reloaded repairs the record and asks for the moved file itself.
  await card('a.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').nth(1).locator('img').waitFor();
  // The failed photo was left in place; something else moves it into "已处理", and the done photo's result goes.
  const moved = join(input, '已处理', 'a.png');
  mkdirSync(join(input, '已处理'), { recursive: true });
  renameSync(failed.originalPath, moved);
  rmSync(done.outputPath);
  assert.ok(existsSync(done.originalPath));

  invocations.clear();
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  await card('a.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').nth(1).getByText('文件不存在', { exact: true }).waitFor();
  const repaired = (await storedItems(runId)).find((i) => i.id === failed.id);
  assert.equal(repaired.originalPath, moved);
  const perPath = () => {
    const counts = {};
    for (const call of invocations.calls('preview_thumbnail')) counts[call.args.path] = (counts[call.args.path] ?? 0) + 1;
    return counts;
  };
  assert.deepEqual(perPath(), { [moved]: 1, [done.originalPath]: 1, [done.outputPath]: 1 });

  // Drawn again by the filters, the cards ask for no image they have; only the missing one is looked for again,
  // since it may be back.
  await page.getByRole('tab', { name: /失败/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=batch-card]').length === 1);
  await page.getByRole('tab', { name: /全部/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=batch-card]').length === 2);
  await card('a.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').first().locator('img').waitFor();
  await card('b.png').locator('.marlix-batch-well').nth(1).getByText('文件不存在', { exact: true }).waitFor();
  assert.deepEqual(perPath(), { [moved]: 1, [done.originalPath]: 1, [done.outputPath]: 2 });
});
