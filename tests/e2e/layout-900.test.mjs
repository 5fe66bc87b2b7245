// Every mode at the window's smallest size, 900 × 600, with content: no two visible texts overlap, no button lies
// under anything, and each mode's screenshot is kept. On the way: a video task file whose duration is not one the
// editor offers, and the canvas's documents (an untouched empty one is never stored, the last one reopens, nodes
// added at a high zoom land in view).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactPath, startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { workspace } from './frame.mjs';
import { batchReady, folders, logLine, openBatchPage, openLog, png, setPaths } from './batch-pages.mjs';
import { layoutProblems } from './layout.mjs';

const SIZE = { width: 900, height: 600 };

let sim;
let host;
let browser;
let page;

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim, viewport: SIZE });
  page = await openBatchPage(browser, host, sim);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

const call = async (cmd, args) => {
  const reply = await host.call(cmd, args);
  assert.equal(reply.ok, true, reply.error);
  return reply.value;
};

/** Two frames after a change its layout is painted. */
const settle = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function checkLayout(name, within) {
  await settle();
  await page.screenshot({ path: artifactPath(`layout-${name}-900x600.png`), animations: 'disabled' });
  const problems = await layoutProblems(page, within);
  assert.deepEqual(problems, { texts: [], covered: [] }, `${name} at 900 × 600`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, `${name}: nothing sticks out sideways`);
}

test('batch at 900 × 600: the results get the room, nothing overlaps, the task column is at hand', async () => {
  const { input, output } = folders(['a.png', 'b.png', 'c.png', 'd.png'], 'marlix-layout-');
  // The task column gives way in a narrow window, and comes when asked for.
  const tasks = page.getByTestId('batch-tasks');
  assert.equal(await page.locator('.marlix-batch-task-panel.marlix-is-open').count(), 0);
  await page.getByRole('button', { name: '展开任务栏' }).click();
  await tasks.getByRole('button', { name: '新建' }).click();
  await page.getByRole('button', { name: '收起任务栏' }).click();
  await setPaths(page, input, output);
  await page.getByLabel('Prompt').fill('换成白底');
  await sim.script({ route: 'generate.task', status: 500, json: { error: '上游繁忙，请稍后再试' }, times: 3 });
  await page.getByRole('button', { name: '开始处理' }).click();
  await openLog(page);
  await logLine(page, '处理完成！成功 3，失败 1');
  await page.getByTestId('batch-card').nth(3).waitFor();
  const results = await page.locator('.marlix-batch-mode .marlix-work-preview').boundingBox();
  assert.ok(results.width >= 500, `the results column is ${results.width} px wide`);
  await checkLayout('batch');
  await page.getByRole('button', { name: '展开任务栏' }).click();
  await page.locator('.marlix-batch-task-panel.marlix-is-open').waitFor();
  await checkLayout('batch-tasks', '.marlix-batch-task-panel');
  await page.getByRole('button', { name: '收起任务栏' }).click();
});

test('single-frame at 900 × 600 with candidates', async () => {
  const mode = page.locator('[data-mode=single-frame]');
  await page.getByRole('button', { name: '切换到单帧' }).click();
  // Its task column is folded in a narrow window too, and laid over the settings when opened.
  await page.getByRole('button', { name: '展开任务栏' }).click();
  await mode.getByTestId('sf-task-list').waitFor();
  await mode.getByRole('button', { name: '新建' }).click();
  await mode.getByTestId('sf-status').filter({ hasText: '已创建单帧任务' }).waitFor();
  await checkLayout('single-frame-tasks', '.marlix-sf-panel');
  await page.getByRole('button', { name: '收起任务栏' }).click();
  await mode.getByLabel('Prompt').fill('提亮肤色');
  await mode.getByRole('button', { name: /^(生成当前|追加生成)$/ }).click();
  await mode.getByTestId('sf-candidate').first().getByRole('button', { name: '预览', exact: true }).waitFor({ timeout: 60000 });
  await checkLayout('single-frame');
});

test('video at 900 × 600 with imported cards; a duration the editor does not offer is snapped and said so', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'marlix-layout-video-'));
  const image = join(dir, 'present.png');
  png(image, 40, 40, [10, 200, 90]);
  const line = (task, duration) =>
    JSON.stringify({
      v: 'marlixgen.v1',
      task,
      make: 'video.sg',
      model: 'sd2-720p',
      source: 'e2e',
      prompt: `${task} 镜头`,
      refs: [{ slot: '@Image1', kind: 'image', src: image }],
      out: join(dir, `${task}.mp4`),
      set: { ratio: '16:9', duration },
    });
  const file = join(dir, '镜头.jsonl');
  writeFileSync(file, [line('shot1', 5), line('shot2', 6)].join('\n') + '\n');
  await page.getByRole('button', { name: '切换到视频' }).click();
  const video = page.getByTestId('video-mode');
  await video.waitFor();
  await host.testRoute('dialogs', { answers: [file] });
  await page.getByRole('button', { name: '导入 JSONL 视频任务' }).click();
  await page.getByTestId('video-notice').filter({ hasText: '已导入 2 张视频卡片' }).waitFor();
  await page.getByTestId('video-log').filter({ hasText: 'shot1：时长 5s 已调整为 6s' }).waitFor();
  const first = page.getByTestId('video-card').first();
  await first.click();
  await video.getByRole('button', { name: '时长' }).filter({ hasText: '6s' }).waitFor();
  assert.match(await first.innerText(), /6s/);
  await checkLayout('video');
});

test('canvas: an untouched empty document is not stored, the last one reopens, and nodes added zoomed in land in view', async () => {
  const canvas = page.locator('[data-mode=canvas]');
  await page.getByRole('button', { name: '切换到画布' }).click();
  await canvas.getByText('把参考变成下一张作品。').waitFor();
  await checkLayout('canvas-empty');
  // The library is at hand in a narrow window, and the empty canvas's hint points to it.
  await canvas.getByRole('button', { name: '节点库', exact: true }).click();
  await canvas.locator('.marlix-canvas-rail.marlix-is-open').waitFor();
  await checkLayout('canvas-library', '.marlix-canvas-rail');
  await canvas.getByRole('button', { name: '收起节点库' }).click();

  await canvas.getByRole('button', { name: /从图片创作开始/ }).click();
  await canvas.getByText('4 节点 · 3 连线').waitFor();
  const title = canvas.getByRole('textbox', { name: '画布标题' });
  await title.fill('布局画布');
  await title.press('Enter');
  const stored = async () => {
    for (let i = 0; i < 200; i++) {
      const docs = await call('canvas_list_docs');
      if (docs.some((d) => d.title === '布局画布')) return docs;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail('the edited document was never stored');
  };
  const docs = await stored();
  assert.equal(docs.length, 1, 'the empty document of the start was not stored');

  // Reloaded, the page reopens it, and a new empty document is stored by nothing.
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
  await page.getByRole('button', { name: '切换到画布' }).click();
  await canvas.getByText('4 节点 · 3 连线').waitFor();
  assert.equal(await title.inputValue(), '布局画布');
  assert.equal((await call('canvas_list_docs')).length, 1);
  await canvas.getByRole('button', { name: '适应' }).click();
  await checkLayout('canvas-graph');

  // Zoomed in, the nodes the library adds land inside the graph.
  const zoomIn = canvas.locator('.react-flow__controls-zoomin');
  while (Number((await canvas.locator('.marlix-canvas-zoom').innerText()).replace('%', '')) < 220) await zoomIn.click();
  const stage = await canvas.locator('.marlix-canvas-stage').boundingBox();
  for (const kind of ['文本', '结果']) {
    await canvas.getByRole('button', { name: '节点库', exact: true }).click();
    await canvas.locator('.marlix-canvas-rail.marlix-is-open').getByRole('button', { name: kind, exact: true }).click();
  }
  await canvas.getByText('6 节点 · 3 连线').waitFor();
  for (const node of (await canvas.locator('.react-flow__node').all()).slice(-2)) {
    const box = await node.boundingBox();
    const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    assert.ok(
      centre.x > stage.x && centre.x < stage.x + stage.width && centre.y > stage.y && centre.y < stage.y + stage.height,
      `a new node's centre ${JSON.stringify(centre)} lies in the graph ${JSON.stringify(stage)}`,
    );
  }
  // Near each other at that zoom; taken back for what follows.
  for (let k = 0; k < 2; k++) await canvas.getByRole('button', { name: '撤销' }).click();
  await canvas.getByText('4 节点 · 3 连线').waitFor();
});

test('canvas at 900 × 600 with a graph and six saves of history, in local time', async () => {
  const canvas = page.locator('[data-mode=canvas]');
  await canvas.getByRole('button', { name: '适应' }).click();
  const [doc] = await call('canvas_list_docs');
  const body = JSON.parse(await call('canvas_load_doc', { id: doc.id }));
  for (let k = 1; k <= 6; k++) await call('canvas_save_doc', { json: JSON.stringify({ ...body, title: `布局画布 ${k}` }) });
  await call('canvas_save_doc', { json: JSON.stringify({ ...body, title: '布局画布' }) });
  await canvas.getByRole('button', { name: '更多操作' }).click();
  await canvas.getByRole('menuitem', { name: /历史/ }).click();
  await canvas.locator('.marlix-canvas-history button').nth(3).waitFor();
  const stageHeight = (await canvas.locator('.marlix-canvas-stage').boundingBox()).height;
  assert.ok(stageHeight > 250, `the graph keeps ${stageHeight} px of height`);
  const shown = await canvas.locator('.marlix-canvas-history-versions button').first().innerText();
  assert.match(shown, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d · \d+ 节点$/, 'a version reads in local time');
  await checkLayout('canvas-history');
  await canvas.getByRole('button', { name: '打开画布' }).click();
  const item = canvas.getByRole('menuitem').first();
  assert.match(await item.innerText(), /\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d/, 'the open menu reads in local time');
  await canvas.getByRole('button', { name: '打开画布' }).click();
});

test('every mode with its content at 1100 × 750 as well', async () => {
  await page.setViewportSize({ width: 1100, height: 750 });
  for (const [button, name] of [
    ['切换到澜影', 'batch'],
    ['切换到单帧', 'single-frame'],
    ['切换到视频', 'video'],
    ['切换到画布', 'canvas'],
  ]) {
    await page.getByRole('button', { name: button }).click();
    await settle();
    const problems = await layoutProblems(page);
    assert.deepEqual(problems, { texts: [], covered: [] }, `${name} at 1100 × 750`);
  }
  await page.setViewportSize(SIZE);
});
