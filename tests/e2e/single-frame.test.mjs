// The single-frame mode through the real host: tasks created, edited and saved; a main image picked through a
// scripted dialog; the mask painted, undone and saved as the core stores it (decoded here: the image's stored
// size, opaque black or fully transparent only), for a JPEG whose orientation tag turns it in viewers too; and a
// click of eight runs whose cards all end, with a candidate or with the failure text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, openPage, screenshots, workspace } from './frame.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
let sim;
let host;
let browser;
let page;
let dir;

const status = () => page.getByTestId('sf-status');
const waitStatus = (text) => status().filter({ hasText: text }).waitFor();
const mode = () => page.locator('[data-mode=single-frame]');

function png(path, width, height) {
  const image = new PNG({ width, height });
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) image.data.set([(x * 255) / width, (y * 255) / height, 120, 255], (y * width + x) * 4);
  writeFileSync(path, PNG.sync.write(image));
}

/** The fixture JPEG (300 × 200 stored) with an EXIF segment asking viewers to turn it (orientation 6). */
function orientedJpeg(path) {
  const jpeg = readFileSync(join(HERE, 'fixtures', 'oriented-6.jpg'));
  const tiff = Buffer.from([
    0x4d, 0x4d, 0x00, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0,
  ]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'binary'), tiff]);
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, 0, body.length + 2]), body]);
  writeFileSync(path, Buffer.concat([jpeg.subarray(0, 2), app1, jpeg.subarray(2)]));
}

async function tasks() {
  const reply = await host.call('get_single_frame_tasks');
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

/** A stroke from one point to another, in fractions of the drawing layer's box. */
async function stroke(from, to) {
  const box = await page.getByTestId('sf-mask-layer').boundingBox();
  const at = ([fx, fy]) => [box.x + fx * box.width, box.y + fy * box.height];
  await page.mouse.move(...at(from));
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) {
    const f = i / 8;
    await page.mouse.move(...at([from[0] + (to[0] - from[0]) * f, from[1] + (to[1] - from[1]) * f]));
  }
  await page.mouse.up();
}

function readMask(path) {
  const mask = PNG.sync.read(readFileSync(path));
  const values = new Set();
  for (let i = 0; i < mask.data.length; i += 4) values.add(mask.data.slice(i, i + 4).join(','));
  const alpha = (x, y) => mask.data[(y * mask.width + x) * 4 + 3];
  return { width: mask.width, height: mask.height, values, alpha };
}

async function openPainter(width, height) {
  await mode().getByRole('button', { name: '标记', exact: true }).click();
  await page.waitForFunction(
    ([w, h]) => {
      const c = document.querySelector('[data-testid=sf-mask-layer]');
      return c?.dataset.grid === `${w}x${h}`;
    },
    [width, height],
  );
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'marlix-single-'));
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openPage(browser, host);
  await logIn(page);
  await workspace(page).waitFor();
  // The core's runs go to the address the page hands it: this file's simulator, never the built address, where
  // another test's server may listen.
  await page.evaluate((url) => localStorage.setItem('nb_server', url), sim.url.replace(/\/$/, ''));
  await page.reload();
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到单帧' }).click();
  await mode().getByText('暂无单帧任务').waitFor();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('a new task, its prompt edited and saved', async () => {
  await screenshots(page, 'single-frame-empty');
  await mode().getByRole('button', { name: '新建' }).click();
  await waitStatus('已创建单帧任务');
  await mode().getByLabel('Prompt').fill('把背景换成海边日落');
  await mode().getByRole('button', { name: '保存参数' }).click();
  await waitStatus('任务参数已保存');
  const [stored] = await tasks();
  assert.equal(stored.prompt, '把背景换成海边日落');
  assert.equal(stored.status, 'draft');
  await screenshots(page, 'single-frame-task-edited');
});

test('a main image from the dialog; strokes, undo, redo and the saved mask at the image size', async () => {
  const image = join(dir, 'shirt.png');
  png(image, 640, 400);
  await host.testRoute('dialogs', { answers: [image] });
  await mode().getByRole('button', { name: '浏览图片' }).click();
  await waitStatus('源图已选择，请保存或直接生成');
  await mode().getByTestId('sf-image-count').filter({ hasText: '辅助 0' }).waitFor();

  await openPainter(640, 400);
  const painter = page.getByRole('dialog', { name: '标记局部修改区域' });
  await painter.getByRole('button', { name: '保存标记' }).click();
  await waitStatus('请先在图片上标记需要局部修改的区域');

  await stroke([0.2, 0.5], [0.8, 0.5]);
  await stroke([0.5, 0.1], [0.5, 0.2]);
  await painter.getByRole('button', { name: '撤回' }).click();
  await painter.getByRole('button', { name: '重做' }).click();
  await painter.getByRole('button', { name: '撤回' }).click();
  assert.equal(await painter.getByRole('button', { name: '重做' }).isEnabled(), true);
  await screenshots(page, 'single-frame-painter');
  await painter.getByRole('button', { name: '保存标记' }).click();
  await waitStatus('局部修改区域已保存');
  await painter.waitFor({ state: 'detached' });

  const [stored] = await tasks();
  assert.equal(stored.sourceImagePath, image);
  assert.ok(stored.maskPath, 'the task names its mask');
  const mask = readMask(stored.maskPath);
  assert.deepEqual([mask.width, mask.height], [640, 400]);
  assert.deepEqual([...mask.values].sort(), ['0,0,0,0', '0,0,0,255']);
  assert.equal(mask.alpha(320, 200), 0, 'the kept stroke is to be repainted');
  assert.equal(mask.alpha(320, 60), 255, 'the undone stroke left nothing');
  assert.equal(mask.alpha(5, 5), 255);
  await mode().getByText('已标记').waitFor();
});

test('an orientation-6 JPEG is painted over its stored grid, the grid the core uploads', async () => {
  const image = join(dir, 'turned.jpg');
  orientedJpeg(image);
  await host.testRoute('dialogs', { answers: [image] });
  await mode().getByRole('button', { name: '浏览', exact: true }).click();
  await waitStatus('源图已选择，请保存或直接生成');
  await openPainter(300, 200);
  await stroke([0.05, 0.1], [0.25, 0.1]);
  const painter = page.getByRole('dialog', { name: '标记局部修改区域' });
  await painter.getByRole('button', { name: '保存标记' }).click();
  await waitStatus('局部修改区域已保存');
  const [stored] = await tasks();
  const mask = readMask(stored.maskPath);
  assert.deepEqual([mask.width, mask.height], [300, 200]);
  assert.equal(mask.alpha(45, 20), 0);
  assert.equal(mask.alpha(280, 180), 255);
  assert.equal(mask.alpha(20, 180), 255);
});

test('a click of 8 张 makes eight cards at once, and each ends with a candidate or its failure text', async () => {
  await mode().getByRole('button', { name: '生成数量' }).click();
  await page.getByRole('option', { name: '8 张' }).click();
  await mode().getByRole('button', { name: /^(生成当前|追加生成)$/ }).click();
  await page.waitForFunction(
    () => document.querySelectorAll('[data-testid=sf-run-card], [data-testid=sf-candidate]').length === 8,
  );
  // Whatever the core answers, nothing stays queued or generating, and the summary counts all eight.
  await status()
    .filter({ hasText: /^(候选图生成完成：成功 \d 张，失败 \d 张|8 张候选图已生成)$/ })
    .waitFor({ timeout: 60000 });
  assert.equal(await page.locator('[data-testid=sf-run-card][data-status=queued], [data-status=generating]').count(), 0);
  for (const card of await mode().locator('[data-testid=sf-run-card][data-status=failed]').all())
    assert.match(await card.innerText(), /未生成/);
  await screenshots(page, 'single-frame-cards-ended');
});

test('停止 while the quotes hang skips every run of the click; a quote that never answers holds a run 10 s at most', async () => {
  // A task of its own, so that all eight cards of the click are drawn at once.
  await mode().getByRole('button', { name: '新建' }).click();
  await waitStatus('已创建单帧任务');
  await mode().getByLabel('Prompt').fill('换成夜景');
  await sim.clearLog();
  await sim.script([{ route: 'generate.quote', fault: 'hang_no_answer', times: 8 }]);
  await mode().getByRole('button', { name: '生成当前' }).click();
  await page.waitForFunction(
    () => document.querySelectorAll('[data-testid=sf-run-card][data-status=generating]').length === 8,
  );
  // The browser sends at most six at once to one server; each asks for one image.
  for (const entry of await sim.waitFor('generate.quote', 1)) {
    assert.equal(JSON.parse(await sim.requestBody(entry.seq)).image_count, 1);
  }
  await mode().getByText('正在准备生成请求').first().waitFor();
  await screenshots(page, 'single-frame-cards-mid-run');
  await mode().locator('.marlix-work-toolbar').getByRole('button', { name: '停止', exact: true }).click();
  await waitStatus('候选图生成完成：成功 0 张，失败 8 张');
  assert.equal(
    await mode().locator('[data-testid=sf-run-card][data-status=failed]', { hasText: '已停止前端排队' }).count(),
    8,
  );

  await mode().getByRole('button', { name: '生成数量' }).click();
  await page.getByRole('option', { name: '1 张' }).click();
  await sim.script([{ route: 'generate.quote', fault: 'hang_no_answer', times: 1 }]);
  await mode().getByRole('button', { name: '生成当前' }).click();
  await mode()
    .getByTestId('sf-log')
    .getByText('预计费用获取失败，实际扣费以服务端为准：报价请求超时')
    .waitFor({ timeout: 30000 });
  await page.waitForFunction(
    () => document.querySelectorAll('[data-testid=sf-run-card][data-status=generating]').length === 0,
  );
  // The held requests keep the browser's connections to the server; a reload lets them go.
  await page.reload();
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到单帧' }).click();
  await mode().getByTestId('sf-task').first().waitFor();
});

test('a main image that cannot be loaded: the painter says so instead of doing nothing', async () => {
  await mode().getByTestId('sf-task').filter({ hasText: 'turned.jpg' }).click();
  const gone = join(dir, 'gone.png');
  await host.testRoute('dialogs', { answers: [gone] });
  await mode().getByRole('button', { name: '浏览', exact: true }).click();
  await waitStatus('源图已选择，请保存或直接生成');
  await mode().getByRole('button', { name: '标记', exact: true }).click();
  const painter = page.getByRole('dialog', { name: '标记局部修改区域' });
  await painter.getByTestId('sf-painter-error').waitFor();
  assert.match(await painter.getByTestId('sf-painter-error').innerText(), /^主编辑图加载失败：.+/);
  await painter.getByRole('button', { name: '取消' }).click();
  await painter.waitFor({ state: 'detached' });
});

test('a task made from a batch result shows where it came from; a canvas image becomes a draft', async () => {
  const out = mkdtempSync(join(tmpdir(), 'marlix-single-batch-'));
  const original = join(out, 'a.png');
  const result = join(out, 'out', 'a.png');
  png(original, 120, 90);
  const { mkdirSync } = await import('node:fs');
  mkdirSync(join(out, 'out'), { recursive: true });
  png(result, 120, 90);
  const made = await host.call('create_single_frame_tasks_from_batch', {
    payloads: [
      {
        sendMode: 'original_with_result',
        batchRunId: 'vorel-run-e2e-0001',
        batchItemId: 'vorel-item-e2e-0001',
        fileName: 'a.png',
        originalPath: original,
        currentResultPath: result,
        outputTargetPath: result,
        prompt: '提亮',
        backend: 'xais',
        model: 'Nano_Banana_Pro_4K_0',
        aspectRatio: '1:1',
        imageSize: '4K',
      },
    ],
  });
  assert.equal(made.ok, true, JSON.stringify(made));
  // The batch mode hands the new task over through the shell; a reload reads the same stored list.
  await page.reload();
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到单帧' }).click();
  const item = mode().getByTestId('sf-task').filter({ hasText: '来自澜影' });
  await item.click();
  const origin = mode().getByTestId('sf-batch-origin');
  await origin.getByText('原图+预览').waitFor();
  await origin.getByText('目标 a.png').waitFor();
  await item.getByText('原图+预览 · 批次 n-e2e-0001 · 条目 m-e2e-0001').waitFor();
  await screenshots(page, 'single-frame-batch-origin');

  await page.evaluate((path) => window.dispatchEvent(new CustomEvent('marlix:single-frame-import', { detail: { path } })), original);
  await waitStatus('已从画布建立单帧草稿');
  const drafts = (await tasks()).filter((t) => t.sourceType === 'import');
  assert.equal(drafts.length, 1);
  assert.equal(drafts[0].sourceImagePath, original);
});

test('deleting asks first; the staging cleanup with nothing to reclaim only reports', async () => {
  const before = (await tasks()).length;
  const first = mode().getByTestId('sf-task').first();
  const title = (await first.locator('.marlix-sf-task-title').innerText()).trim();
  await first.getByRole('button', { name: '删除单帧任务' }).click();
  const ask = page.getByRole('alertdialog');
  assert.equal(await ask.getAttribute('aria-label'), `确定删除单帧任务「${title}」吗？候选文件会保留在暂存目录中。`);
  await ask.getByRole('button', { name: '确定' }).click();
  await waitStatus(`已删除单帧任务：${title}`);
  assert.equal((await tasks()).length, before - 1);

  await mode().getByRole('button', { name: '清理暂存' }).click();
  await status().filter({ hasText: /^暂无可清理暂存；候选 \d+ 个，占用 .+，版本备份 \d+ 个。$/ }).waitFor();
});
