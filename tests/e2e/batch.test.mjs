// The batch mode's results grid through the real host: item events of a run become live cards, merged once a
// frame, with filters and counts; the previews of a written result file load through the core's thumbnails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, openPage, screenshots, workspace } from './frame.mjs';

let sim;
let host;
let browser;
let page;

function png(path, width, height, rgb) {
  const image = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) image.data.set([...rgb, 255], i * 4);
  writeFileSync(path, PNG.sync.write(image));
}

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await openPage(browser, host);
  await logIn(page);
  await workspace(page).waitFor();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('item events of a run become cards: live status, a finished result with its preview, a failure, filters', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'marlix-batch-'));
  const files = ['a', 'b', 'c'].map((n) => join(dir, `${n}.png`));
  files.forEach((f, i) => png(f, 60, 80, [40 + i * 60, 90, 160]));
  const result = join(dir, 'a-out.png');
  png(result, 60, 80, [220, 200, 40]);
  const emit = (payload) => host.testRoute('emit', { event: 'batch-item-event', payload });
  const base = { batchRunId: 'vorel-e2e', total: 3 };
  for (const [i, f] of files.entries()) {
    await emit({ ...base, type: 'item_started', itemId: `item-${i}`, index: i, fileName: `${'abc'[i]}.png`, originalPath: f, status: 'started' });
  }
  await emit({ ...base, type: 'item_completed', itemId: 'item-0', index: 0, fileName: 'a.png', originalPath: files[0], outputPath: result, status: 'completed' });
  await emit({ ...base, type: 'item_failed', itemId: 'item-1', index: 1, fileName: 'b.png', originalPath: files[1], status: 'failed', errorMessage: '生成失败' });
  await emit({ ...base, type: 'item_progress', itemId: 'item-2', index: 2, fileName: 'c.png', originalPath: files[2], status: 'generating', progressText: '生成中' });

  const cards = page.getByTestId('batch-card');
  await page.getByTestId('batch-loaded').filter({ hasText: '处理中 1 · 完成 1 · 失败 1' }).waitFor();
  assert.equal(await cards.count(), 3);
  await cards.filter({ hasText: '已完成' }).locator('img').nth(1).waitFor();
  await cards.filter({ hasText: '生成失败' }).waitFor();
  await screenshots(page, 'batch-grid-live');

  await page.getByRole('tab', { name: /失败/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=batch-card]').length === 1);
  assert.match(await cards.first().innerText(), /b\.png/);
  await page.getByRole('tab', { name: /全部/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=batch-card]').length === 3);
});
