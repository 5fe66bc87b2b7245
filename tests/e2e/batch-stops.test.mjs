// Runs from the batch page that do not simply finish: too few credits (the quote's warning; a refused start that
// opens the recharge dialog), two runs at once, a stop that lets the running item finish, and a forced stop asked
// with the credits it would lose.
//
// A generation on the maker's server is held by a generation time far beyond the simulator's clock and let go by
// moving that clock, so each step waits on what the simulator saw, never on a duration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { creditPill, workspace } from './frame.mjs';
import {
  batchReady,
  directRouteEnvironment,
  directRunConfig,
  folders,
  logLine,
  logLines,
  openBatchPage,
  openLog,
  setPaths,
  holdGenerations as hold,
  releaseGenerations as release,
} from './batch-pages.mjs';


let sim;
let host;
let browser;
let page;
// The next `start_processing` the page sends is answered by this failure instead of reaching the core.
let refuseNextStart = null;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost({ env: directRouteEnvironment(sim) });
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, {
    beforeLoad: (p) =>
      p.routeWebSocket(/\/ipc\/events/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => {
          const frame = JSON.parse(String(message));
          if (refuseNextStart && frame.cmd === 'start_processing') {
            ws.send(JSON.stringify({ reply: frame.id, ok: false, error: refuseNextStart }));
            refuseNextStart = null;
            return;
          }
          server.send(message);
        });
      }),
  });
  await openLog(page);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const status = () => page.getByTestId('batch-status');
const stopButton = () => page.getByRole('button', { name: '停止：等待当前任务完成' });
const forceStopButton = () => page.getByRole('button', { name: '强制停止当前任务' });

const holdGenerations = () => hold(sim);
const releaseGenerations = () => release(sim);

/** A new task over fresh photos with a prompt, started; answers once the simulator holds this many submissions. */
async function startNewTask(names, submissions = 1) {
  await page.getByRole('button', { name: '新建' }).click();
  const { input, output } = folders(names);
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill('去掉背景杂物');
  await page.getByRole('button', { name: '开始处理' }).click();
  await sim.waitFor('generate.sync', submissions, 60000);
  return { input, output };
}

function countLines(lines, text) {
  return lines.filter((l) => l === text).length;
}

test('too few credits: the quote warns and the run goes on; a start refused for credits opens the recharge', async () => {
  await sim.account({ username: 'demo', credits: 3 });
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  await creditPill(page).filter({ hasText: /^\s*3\s*$/ }).waitFor();
  await openLog(page);
  const { input, output } = folders(['a.png', 'b.png']);
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill('把背景换成浅灰');
  await page.getByRole('button', { name: '开始处理' }).click();
  await logLine(page, '警告：当前积分 (3) 可能不足以处理所有图片 (需要 4)，系统将在余额耗尽时自动停止。');
  // The server bills the first photo and refuses the second.
  await logLine(page, '处理完成！成功 1，失败 1');
  const quotes = await sim.log({ route: 'generate.quote' });
  assert.equal(quotes.at(-1).json.image_count, 2);
  assert.ok((await sim.log({ route: 'generate.sync' })).some((e) => e.status === 402));
  assert.equal(await page.getByTestId('recharge').count(), 0, 'a failed item does not open the recharge');

  await sim.account({ username: 'demo', credits: 1000 });
  refuseNextStart = '积分不足';
  await page.getByRole('button', { name: '开始处理' }).click();
  const recharge = page.getByTestId('recharge');
  await recharge.getByRole('heading', { name: '充值积分' }).waitFor();
  await logLine(page, '处理失败：积分不足或登录状态异常');
  await recharge.getByRole('button', { name: '关闭' }).first().click();
  await recharge.waitFor({ state: 'detached' });
});

test('two runs at once: the toolbar counts them, both finish, the count goes away', async () => {
  await holdGenerations();
  await sim.clearLog();
  await startNewTask(['p1.png']);
  await startNewTask(['q1.png', 'q2.png'], 2);
  await status().filter({ hasText: / · 并行 2 · \d\d:\d\d$/ }).waitFor();
  const open = (await sim.log({ route: 'generate.sync' })).filter((e) => e.completed_ms === null);
  assert.equal(open.length, 2, 'each run has its submission open at the server');

  await releaseGenerations();
  await logLine(page, '处理完成！成功 2，失败 0');
  await page.waitForFunction(() => {
    const text = document.querySelector('[data-testid=batch-status]')?.textContent ?? '';
    return !text.includes('并行');
  });
  const lines = await logLines(page);
  assert.equal(countLines(lines, '处理完成！成功 1，失败 0'), 1, lines.join('\n'));
  assert.equal(countLines(lines, '处理完成！成功 2，失败 0'), 1, lines.join('\n'));
  assert.equal(await stopButton().isDisabled(), true);
});

test('stop: the item under way finishes, the others never start', async () => {
  await holdGenerations();
  await sim.clearLog();
  assert.equal(await stopButton().isDisabled(), true);
  await startNewTask(['s1.png', 's2.png', 's3.png']);
  await stopButton().click();
  await logLine(page, '已发送停止指令，将等待当前正在进行的任务完成...');
  await releaseGenerations();
  await logLine(page, '处理完成！成功 1，失败 0');
  assert.equal((await sim.log({ route: 'generate.sync' })).length, 1);
  // The two photos that never started have no card: of three, one was loaded and finished.
  await page.getByTestId('batch-loaded').filter({ hasText: /^已加载 1\/3 · 处理中 0 · 完成 1 · 失败 0/ }).waitFor();
  assert.equal(await page.getByTestId('batch-card').count(), 1);
  // Read back once the run has answered, it is a stopped run.
  await status().filter({ hasText: /^已停止 1\/3 · / }).waitFor();
});

test('forced stop: asked with the credits in flight; declined nothing happens, confirmed every run ends', async () => {
  await holdGenerations();
  await sim.clearLog();
  await startNewTask(['f1.png']);
  // Billed direct-route items of a run the page did not start count in the credits in flight.
  const { input, output } = folders(['d1.png', 'd2.png']);
  const direct = host.call('start_processing', {
    config: directRunConfig({ input, output, runId: 'vorel-direct-forced', sim, concurrency: 2 }),
  });
  await sim.waitFor('ai521.submit', 2, 60000);
  const inFlight = await host.call('get_in_flight_cost');
  assert.deepEqual(inFlight, { ok: true, value: 4 });
  const question =
    '当前有正在进行的生图任务。\n强制停止将放弃这些任务，并且已经扣除的约 4 积分将不会退还！\n\n确定要强制停止吗？';

  await forceStopButton().click();
  const ask = page.getByRole('alertdialog');
  assert.equal(await ask.getAttribute('aria-label'), question);
  await ask.getByRole('button', { name: '取消' }).click();
  await ask.waitFor({ state: 'detached' });
  // Still running: the credits are still held, and the page still offers the stop.
  assert.deepEqual(await host.call('get_in_flight_cost'), { ok: true, value: 4 });
  assert.equal(await forceStopButton().isDisabled(), false);

  await forceStopButton().click();
  assert.equal(await ask.getAttribute('aria-label'), question);
  await ask.getByRole('button', { name: '确定' }).click();
  await logLine(page, '已发送强制停止指令，正在丢弃当前任务...');
  await logLine(page, '处理完成！成功 0，失败 1');
  assert.deepEqual(await direct, { ok: true, value: { failed: 2, succeeded: 0 } });
  assert.deepEqual(await host.call('get_in_flight_cost'), { ok: true, value: 0 });
  // What was billed stays billed: a forced stop refunds nothing.
  assert.equal((await sim.log({ route: 'generate.refund' })).length, 0);
  assert.equal(countLines(await logLines(page), '已发送强制停止指令，正在丢弃当前任务...'), 1);
  await releaseGenerations();
});
