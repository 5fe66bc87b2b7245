// Single-frame runs from the page through the real host and core to the simulator's server: a click of eight
// runs held at the server until all eight are there (each its own trace and candidate, the starts spaced), three
// runs of which two fail, a run refused for credits, "全部运行" over ten tasks with eight at most in flight, a
// batch result's candidates confirmed, discarded and rolled back, the viewer, and a host killed mid-run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { DEFAULT_ACCOUNTS } from '../sim/client.mjs';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, openPage, screenshots, workspace } from './frame.mjs';

let sim;
let host;
let browser;
let page;
/** The inputs of every `start_single_frame_task` the page sent, in order. */
const started = [];

const mode = () => page.locator('[data-mode=single-frame]');
const status = () => page.getByTestId('sf-status');
/** Waits for the status line to say `text`; a time-out names what it said instead. */
async function waitStatus(text, timeout = 60000) {
  try {
    await status().filter({ hasText: text }).waitFor({ timeout });
  } catch (e) {
    const shown = await status().innerText().catch(() => '(none)');
    throw new Error(`status line: ${JSON.stringify(shown)}, wanted ${JSON.stringify(text)}`, { cause: e });
  }
}
const cards = (state) => mode().locator(`[data-testid=sf-run-card]${state ? `[data-status=${state}]` : ''}`);
const candidates = () => mode().getByTestId('sf-candidate');

function png(path, width, height, rgb) {
  const image = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) image.data.set([...rgb, 255], i * 4);
  writeFileSync(path, PNG.sync.write(image));
}

// The server's generations wait on its own clock: all but stopped, then let go at once.
const holdGenerations = () => sim.clock({ speed: 1e-6 });
const releaseGenerations = () => sim.clock({ speed: 1, advance_ms: 1e9 });

async function count(n) {
  await mode().getByRole('button', { name: '生成数量' }).click();
  await page.getByRole('option', { name: `${n} 张`, exact: true }).click();
}

async function newTask(prompt) {
  await mode().getByRole('button', { name: '新建' }).click();
  await waitStatus('已创建单帧任务');
  await mode().getByLabel('Prompt').fill(prompt);
}

const generate = () => mode().getByRole('button', { name: /^(生成当前|追加生成)$/ }).click();

async function openMode() {
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到单帧' }).click();
  await mode().getByTestId('sf-task-list').waitFor();
}

async function answer(button = '确定') {
  const ask = page.getByRole('alertdialog');
  await ask.getByRole('button', { name: button }).click();
  await ask.waitFor({ state: 'detached' });
}

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openPage(browser, host);
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      if (typeof payload !== 'string' || !payload.includes('start_single_frame_task')) return;
      const message = JSON.parse(payload);
      if (message.cmd === 'start_single_frame_task') started.push(message.args.input);
    }),
  );
  await logIn(page);
  await workspace(page).waitFor();
  // The core calls the server at the address the page hands it, which must be the simulator's own (the browser
  // alone maps the built address there): the remembered log-in comes back with it.
  await page.evaluate((url) => localStorage.setItem('nb_server', url), sim.url.replace(/\/$/, ''));
  await page.reload();
  await openMode();
});

after(async () => {
  await releaseGenerations().catch(() => {});
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('8 张: eight cards at once, eight one-image quotes, eight spaced runs held together, eight candidates', async () => {
  await newTask('把背景换成海边日落');
  await count(8);
  await sim.clearLog();
  started.length = 0;
  await holdGenerations();
  await generate();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=sf-run-card]').length === 8);

  // Every run reaches the server while none has answered.
  const held = await sim.waitFor('generate.sync', 8, 30000);
  assert.equal(held.length, 8);
  assert.ok(held.every((e) => e.completed_ms === null), 'no run answered before all eight were sent');
  assert.equal(started.length, 8);
  assert.equal(new Set(started.map((s) => s.traceId)).size, 8, 'a trace of its own per run');
  assert.equal(new Set(started.map((s) => s.candidateId)).size, 8, 'a candidate id of its own per run');
  const quotes = await sim.log({ route: 'generate.quote' });
  assert.equal(quotes.length, 8);
  assert.ok(quotes.every((q) => q.json.image_count === 1));
  // The core spaces request starts: the k-th is granted no sooner than k intervals after the first, which came
  // after the first quote arrived; a slow machine only makes the gaps longer.
  const first = Math.min(...quotes.map((q) => q.arrived_ms));
  held
    .map((e) => e.arrived_ms)
    .sort((a, b) => a - b)
    .forEach((at, k) => assert.ok(at - first >= 500 * k, `start ${k} came ${at - first} ms after the first quote`));
  assert.equal(await cards('generating').count(), 8);
  await screenshots(page, 'single-frame-run-held');

  await releaseGenerations();
  await waitStatus('8 张候选图已生成');
  assert.equal(await candidates().count(), 8);
  assert.equal(await cards().count(), 0);
  const shown = await candidates().evaluateAll((els) => els.map((e) => e.dataset.candidateId));
  assert.deepEqual(new Set(shown), new Set(started.map((s) => s.candidateId)));
  // A card that holds its candidate is counted once.
  await mode().getByTestId('sf-task').filter({ hasText: '把背景换成海边日落' }).getByText('候选 8', { exact: true }).waitFor();
  await screenshots(page, 'single-frame-grid');
});

test('three runs, two refused by the server: each card ends as it is answered, and the summary counts them', async () => {
  await newTask('换成夜景');
  await count(3);
  await holdGenerations();
  await sim.script([{ route: 'generate.sync', status: 500, json: { detail: '上游服务繁忙' }, times: 2 }]);
  await generate();
  // The two refusals show while the third is still being generated.
  await page.waitForFunction(
    () =>
      document.querySelectorAll('[data-testid=sf-run-card][data-status=failed]').length === 2 &&
      document.querySelectorAll('[data-testid=sf-run-card][data-status=generating]').length === 1,
    null,
    { timeout: 60000 },
  );
  for (const card of await cards('failed').all()) {
    assert.match(await card.innerText(), /上游服务繁忙/);
    assert.match(await card.innerText(), /未生成/);
  }
  await screenshots(page, 'single-frame-failed-card');
  await releaseGenerations();
  await waitStatus('候选图生成完成：成功 1 张，失败 2 张');
  assert.equal(await candidates().count(), 1);
  assert.equal(await cards('failed').count(), 2);
});

test('a run refused for want of credits opens the recharge dialog', async () => {
  await newTask('换成雪景');
  await count(1);
  await sim.script([{ route: 'generate.sync', preset: 'balance_exhausted' }]);
  await generate();
  await page.getByTestId('recharge').waitFor();
  assert.match(await cards('failed').first().innerText(), /积分不足/);
  await page.getByTestId('recharge').getByRole('button', { name: '关闭' }).click();
  await page.getByTestId('recharge').waitFor({ state: 'detached' });
});

test('停止 during a held quote sends nothing; a quote that never answers still lets its run go', async () => {
  await newTask('换成雨天');
  await count(2);
  await sim.clearLog();
  await sim.script([{ route: 'generate.quote', fault: 'hang_no_answer', times: 2 }]);
  await generate();
  await sim.waitFor('generate.quote', 2);
  await mode().locator('.marlix-work-toolbar').getByRole('button', { name: '停止', exact: true }).click();
  await waitStatus('候选图生成完成：成功 0 张，失败 2 张');
  assert.equal((await sim.log({ route: 'generate.task' })).length, 0, 'no run reached the server');

  await count(1);
  await sim.script([{ route: 'generate.quote', fault: 'hang_no_answer', times: 1 }]);
  const before = await candidates().count();
  await generate();
  await waitStatus('候选图已生成', 60000);
  assert.equal(await candidates().count(), before + 1);
  await mode().getByTestId('sf-log').getByText('预计费用获取失败，实际扣费以服务端为准：报价请求超时').waitFor();
  // The held quotes keep the browser's connections to the server; a reload lets them go.
  await page.reload();
  await openMode();
});

test('全部运行 over ten tasks has eight in flight at most, then runs the last two', async () => {
  for (let i = 0; i < 10; i++) {
    const made = await host.call('create_single_frame_task', {
      input: { prompt: `队列任务 ${i + 1}`, backend: 'xais', model: 'Nano_Banana_Pro_4K_0', aspectRatio: '1:1', imageSize: '2K' },
    });
    assert.equal(made.ok, true, JSON.stringify(made));
  }
  await page.reload();
  await openMode();
  await mode().getByTestId('sf-task').filter({ hasText: '队列任务 10' }).waitFor();
  const tasks = (await host.call('get_single_frame_tasks')).value;
  await holdGenerations();
  await sim.clearLog();
  started.length = 0;
  await mode().getByRole('button', { name: '全部运行' }).click();
  await sim.waitFor('generate.sync', 8, 30000);
  // A page without its limit would have sent every run at once, seconds before the eighth start at the server.
  assert.equal(started.length, 8);
  assert.equal((await sim.stats())['generate.sync'].open, 8);
  await releaseGenerations();
  await waitStatus('单帧任务队列已完成', 120000);
  assert.equal(started.length, tasks.length);
  assert.ok((await sim.stats())['generate.sync'].max_open <= 8);
});

test('a batch result: candidates confirmed over it, discarded, cleaned up, rolled back; the viewer', async () => {
  // A batch result of the core's own: a one-image folder run through the batch processor.
  const root = mkdtempSync(join(tmpdir(), 'marlix-single-run-batch-'));
  const input = join(root, 'in');
  const output = join(root, 'out');
  mkdirSync(input);
  mkdirSync(output);
  const original = join(input, 'a.png');
  png(original, 96, 64, [200, 40, 40]);
  const batch = await host.call('start_processing', {
    config: {
      backend: 'xais',
      base_url: '',
      api_key: '',
      model: 'Nano_Banana_Pro_4K_0',
      input_dir: input,
      input_paths: null,
      input_items: null,
      batch_run_id: null,
      output_dir: output,
      prompt: '换成白底',
      generation_prompt: null,
      aspect_ratio: '1:1',
      image_size: '2K',
      quality: null,
      moderation: null,
      official_special_id: null,
      official_special_name: null,
      is_refine_mode: false,
      concurrency: 1,
      persistent_mode: false,
      move_processed_inputs: false,
      cloud_server: sim.url,
      token: DEFAULT_ACCOUNTS[0].token,
      trace_id: 'trace-single-run-batch',
    },
  });
  assert.deepEqual(batch, { ok: true, value: { failed: 0, succeeded: 1 } });
  const [run] = (await host.call('get_batch_runs')).value;
  const [item] = (await host.call('get_batch_items', { batchRunId: run.id })).value;
  const result = item.outputPath;
  const resultBytes = readFileSync(result);
  const made = await host.call('create_single_frame_tasks_from_batch', {
    payloads: [
      {
        sendMode: 'result',
        batchRunId: run.id,
        batchItemId: item.id,
        fileName: 'a.png',
        originalPath: original,
        currentResultPath: result,
        outputTargetPath: result,
        prompt: '提亮肤色',
        backend: 'xais',
        model: 'Nano_Banana_Pro_4K_0',
        aspectRatio: '1:1',
        imageSize: '2K',
      },
    ],
  });
  assert.equal(made.ok, true, JSON.stringify(made));
  await page.reload();
  await openMode();
  await mode().getByTestId('sf-task').filter({ hasText: '来自澜影' }).click();
  await count(2);
  await generate();
  await waitStatus('2 张候选图已生成');
  const [keep, drop] = await candidates().all();

  // The viewer puts a candidate beside the task's main image while that is its only other image.
  await keep.getByRole('button', { name: '预览', exact: true }).click();
  const viewer = page.locator('.marlix-viewer-backdrop');
  await viewer.locator('.marlix-viewer-subtitle').filter({ hasText: '参考图 / 候选图' }).waitFor();
  await screenshots(page, 'single-frame-viewer');
  await viewer.getByRole('button', { name: '关闭预览' }).click();

  await keep.getByRole('button', { name: '确认替换' }).click();
  await answer();
  await waitStatus('已确认候选并替换澜影结果');
  const [task] = (await host.call('get_single_frame_tasks')).value.filter((t) => t.sourceBatchItemId === item.id);
  const confirmed = task.candidates.find((c) => c.status === 'confirmed');
  assert.ok(confirmed, JSON.stringify(task.candidates));
  assert.deepEqual(readFileSync(result), readFileSync(confirmed.path), 'the batch output is the candidate now');
  const version = mode().getByTestId('sf-version').first();
  await version.waitFor();
  const versions = (
    await host.call('get_batch_item_versions', { batchRunId: task.sourceBatchRunId, batchItemId: task.sourceBatchItemId, taskId: null })
  ).value;
  assert.ok(versions[0].backupPath && existsSync(versions[0].backupPath), JSON.stringify(versions));
  assert.deepEqual(readFileSync(versions[0].backupPath), resultBytes, 'the replaced output is kept');
  await screenshots(page, 'single-frame-batch-versions');

  await drop.getByRole('button', { name: '丢弃' }).click();
  await waitStatus('候选图已标记为丢弃，文件会在暂存清理时处理');
  await mode().getByRole('button', { name: '清理暂存' }).click();
  await answer();
  await status().filter({ hasText: /^已清理 1 个暂存文件，释放 .+$/ }).waitFor();

  await version.getByRole('button', { name: '回滚' }).click();
  await answer();
  await waitStatus('已回滚澜影结果');
  assert.deepEqual(readFileSync(result), resultBytes, 'the output is back as it was');
  // Rolled back to the output from before the rework: the candidate and the task are no longer confirmed, the
  // candidate can be confirmed again, and the rework the rollback replaced is listed as a version of its own.
  await keep.getByRole('button', { name: '确认替换' }).and(page.locator(':enabled')).waitFor();
  assert.equal(await keep.getByText('已确认', { exact: true }).count(), 0);
  const [rolledBack] = (await host.call('get_single_frame_tasks')).value.filter((t) => t.id === task.id);
  assert.notEqual(rolledBack.status, 'confirmed');
  assert.ok(!rolledBack.candidates.some((c) => c.status === 'confirmed'), JSON.stringify(rolledBack.candidates));
  const afterRollback = (
    await host.call('get_batch_item_versions', { batchRunId: task.sourceBatchRunId, batchItemId: task.sourceBatchItemId, taskId: null })
  ).value;
  assert.equal(afterRollback.length, 2, JSON.stringify(afterRollback));
  assert.deepEqual(readFileSync(afterRollback[0].backupPath), readFileSync(confirmed.path), 'the rework is kept as a version');
  await mode().getByTestId('sf-version').nth(1).waitFor();
  // Restoring that version applies the rework again.
  await mode().getByTestId('sf-version').first().getByRole('button', { name: '回滚' }).click();
  await answer();
  // The status line still says so from the first rollback: the candidate confirmed again is what shows this one is
  // done.
  await keep.getByText('已确认', { exact: true }).waitFor();
  await waitStatus('已回滚澜影结果');
  assert.deepEqual(readFileSync(result), readFileSync(confirmed.path), 'the rework is back');

  // With a reference beside the main image, the viewer shows the candidate alone.
  const reference = join(root, 'ref.png');
  png(reference, 32, 32, [10, 200, 10]);
  await host.testRoute('dialogs', { answers: [[reference]] });
  await mode().getByRole('button', { name: /^(加参考|添加参考图)$/ }).click();
  await mode().getByTestId('sf-reference').first().waitFor();
  await keep.getByRole('button', { name: '预览', exact: true }).click();
  await viewer.locator('.marlix-viewer-subtitle').filter({ hasText: '候选图预览' }).waitFor();
  await viewer.getByRole('button', { name: '关闭预览' }).click();
});

test('a host killed mid-run: the card ends failed with the transport text; after a restart the tasks are there', async () => {
  await newTask('换成秋天');
  await mode().getByRole('button', { name: '保存参数' }).click();
  await waitStatus('任务参数已保存');
  await count(1);
  await holdGenerations();
  await sim.clearLog();
  await generate();
  await sim.waitFor('generate.sync', 1, 30000);
  await host.kill();
  await cards('failed').first().waitFor({ timeout: 60000 });
  assert.match(await cards('failed').first().innerText(), /与 marlix-browser-host 的连接已断开/);
  await screenshots(page, 'single-frame-host-lost');
  await releaseGenerations();

  host = await startBrowserHost({ home: host.home, port: host.port, token: host.token });
  await page.reload();
  await openMode();
  await mode().getByTestId('sf-task').filter({ hasText: '换成秋天' }).waitFor();
  await mode().getByTestId('sf-task').filter({ hasText: '队列任务 10' }).waitFor();
});
