// A host killed while billed items of a direct-route run generate: after the restart and the log-in the page
// refunds each billed task exactly once, whatever 2xx the server answers with, and never again after a reload or
// another log-in. The page offers server backends only, so the run is started through the host's IPC.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, loginScreen, openSettings, workspace } from './frame.mjs';
import { directRouteEnvironment, directRunConfig, folders, logLine, openBatchPage, openLog, watchInvocations } from './batch-pages.mjs';

let sim;
let host;
let browser;
let page;
let invocations;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost({ env: directRouteEnvironment(sim) });
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, { beforeLoad: (p) => (invocations = watchInvocations(p)) });
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const refunds = async () => (await sim.log({ route: 'generate.refund' })).map((e) => e.json.task_id).sort();

test('a host killed during billed generations: one refund per billed task after the restart, none after', async () => {
  const { input, output } = folders(['a.png', 'b.png', 'c.png'], 'marlix-batch-kill-');
  // The outside tasks never finish by themselves: the items are billed and generating when the host dies.
  await sim.config({ async_task_ms: 2_000_000_000 });
  const runId = 'vorel-killed-run';
  const ended = host.call('start_processing', { config: directRunConfig({ input, output, runId, sim, concurrency: 2 }) });
  ended.catch(() => undefined);
  await sim.waitFor('ai521.submit', 2, 60000);
  const billings = await sim.log({ route: 'generate.billing', done: 1 });
  assert.equal(billings.length, 2, 'the third item waits for a permit, unbilled');
  const billed = (await sim.control('GET', '/__sim/tasks'))
    .filter((t) => t.service === 'maker')
    .map((t) => t.id)
    .sort();
  assert.equal(billed.length, 2);

  await host.kill();
  await assert.rejects(ended);
  // Any 2xx ends a refund: one is answered with an empty 200, the other with 204.
  await sim.script([
    { route: 'generate.refund', status: 200, text: '' },
    { route: 'generate.refund', status: 204, text: '' },
  ]);
  host = await startBrowserHost({ home: host.home, port: host.port, token: host.token, env: directRouteEnvironment(sim) });

  // The restarted program opens a new page; the log-in was remembered by the killed host only.
  await page.close();
  page = await browser.newPage();
  invocations = watchInvocations(page);
  const recovered = invocations.nextReply('recover_interrupted_batch_items');
  await page.goto(host.pageUrl);
  await loginScreen(page).waitFor();
  await logIn(page);
  await workspace(page).waitFor();
  const reply = await recovered;
  assert.equal(reply.ok, true);
  assert.deepEqual(reply.value.map((item) => item.cloudTaskId).sort(), billed);
  await openLog(page);
  await logLine(page, '已恢复 2 个中断的生图任务，退回 2 笔扣费，可重新生成');
  assert.deepEqual(await refunds(), billed);
  assert.deepEqual(
    (await sim.log({ route: 'generate.refund' })).map((e) => e.status),
    [200, 204],
  );
  // The run's cards come back failed with the restart's reason.
  await page.getByTestId('batch-loaded').filter({ hasText: '失败 2' }).waitFor();
  await page.getByTestId('batch-card').filter({ hasText: '应用重启导致任务中断' }).first().waitFor();

  // A reload and a second log-in recover nothing more, so nothing is refunded again.
  const again = invocations.nextReply('recover_interrupted_batch_items');
  await page.reload();
  await workspace(page).waitFor();
  assert.deepEqual((await again).value, []);
  await (await openSettings(page)).getByRole('button', { name: '退出登录' }).click();
  await loginScreen(page).waitFor();
  const third = invocations.nextReply('recover_interrupted_batch_items');
  await logIn(page);
  await workspace(page).waitFor();
  assert.deepEqual((await third).value, []);
  assert.deepEqual(await refunds(), billed);
});
