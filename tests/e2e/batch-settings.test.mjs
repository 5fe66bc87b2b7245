// The batch mode's stored settings through the real host: texts that are not what the page wrote are ignored
// without being written over, and a read that fails leaves every stored row as it was until the user changes one.
//
// Whether the page wrote something on loading is read off its socket once a later save has been answered: a
// save from the load would have been sent before the one the user's change causes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { workspace } from './frame.mjs';
import { batchReady, openBatchPage, routeInvocations } from './batch-pages.mjs';

let sim;
let host;
let browser;
let page;
let net;

const stored = async (key) => (await host.call('get_config', { key })).value;
const store = (key, value) => host.call('save_config', { key, value });
const tasks = () => page.getByTestId('batch-task');
// The batch mode's own keys (the shell saves keys of its own on loading).
const BATCH_KEYS = new Set([
  'inputDir',
  'outputDir',
  'aspectRatio',
  'imageSize',
  'modelVariant',
  'marlixPreviewQuality',
  'marlixPreviewModeration',
  'concurrency',
  'persistent',
  'backend',
  'prompt',
  'selectedOfficialSpecial',
  'presets',
  'selectedPreset',
  'vorelTasks',
  'selectedVorelTaskId',
]);
const savedKeys = () =>
  net
    .calls('save_config')
    .map((c) => c.args.key)
    .filter((key) => BATCH_KEYS.has(key));

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  await store('prompt', '保留的提示词');
  await store('vorelTasks', '[{"id": "vorel-1", "name": ');
  await store('presets', '{白底');
  browser = await startBrowser({ sim });
  page = await openBatchPage(browser, host, sim, { beforeLoad: async (p) => (net = await routeInvocations(p)) });
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

async function reload() {
  net.clear();
  await page.reload();
  await workspace(page).waitFor();
  await batchReady(page);
}

/** Changes the concurrency as a user would and waits until the page's save of it is answered. */
async function changeConcurrency(to) {
  const saved = net.nextReply('save_config');
  await page.getByRole('button', { name: '并发数' }).click();
  await page.getByRole('option', { name: String(to), exact: true }).click();
  assert.equal((await saved).ok, true);
}

test('stored tasks and presets that are not what the page writes: ignored, the other keys applied, none written over', async () => {
  const cases = [
    { vorelTasks: '[{"id": "vorel-1", "name": ', presets: '{白底', presetNames: [] },
    { vorelTasks: '{"id": "vorel-1", "name": "孤单"}', presets: '{"白底": "换成白底"}', presetNames: ['白底'] },
  ];
  for (const [n, { vorelTasks, presets, presetNames }] of cases.entries()) {
    if (n > 0) {
      await store('vorelTasks', vorelTasks);
      await store('presets', presets);
      await reload();
    }
    assert.equal(await page.getByLabel('Prompt').inputValue(), '保留的提示词');
    // Something was stored under the tasks: no first task is made over it.
    assert.equal(await tasks().count(), 0);
    await page.getByRole('button', { name: '快捷预设' }).click();
    const options = await page.getByRole('option').allInnerTexts();
    assert.deepEqual(options.slice(1), presetNames, `case ${n}`);
    await page.keyboard.press('Escape');

    await changeConcurrency(n + 2);
    assert.deepEqual(savedKeys(), ['concurrency'], `case ${n}`);
    assert.equal(await stored('vorelTasks'), vorelTasks);
    assert.equal(await stored('presets'), presets);
  }

  // A task made by the user replaces what could not be read.
  const saved = net.nextReply('save_config', (args) => args.key === 'vorelTasks');
  await page.getByRole('button', { name: '新建' }).click();
  await tasks().first().waitFor();
  assert.equal((await saved).ok, true);
  const written = JSON.parse(await stored('vorelTasks'));
  assert.ok(Array.isArray(written) && written.length === 1, JSON.stringify(written));
});

test('a failed read: defaults shown, no first task, nothing written; the stored rows come back with the next read', async () => {
  const before = { vorelTasks: await stored('vorelTasks'), prompt: await stored('prompt'), presets: await stored('presets') };
  assert.equal(JSON.parse(before.vorelTasks).length, 1);

  // The thirteenth of the sixteen reads fails.
  net.failNext('get_config', '配置读取失败', (args) => args.key === 'presets');
  await reload();
  const read = net.calls('get_config').map((c) => c.args.key);
  assert.ok(read.includes('presets') && !read.includes('vorelTasks'), `the reads stop at the failed one: ${read}`);
  assert.equal(await page.getByLabel('Prompt').inputValue(), '');
  assert.equal(await tasks().count(), 0);
  await changeConcurrency(4);
  assert.deepEqual(savedKeys(), ['concurrency']);
  assert.deepEqual(
    { vorelTasks: await stored('vorelTasks'), prompt: await stored('prompt'), presets: await stored('presets') },
    before,
  );

  await reload();
  await tasks().first().waitFor();
  assert.equal(await tasks().count(), 1);
  assert.equal(await page.getByLabel('Prompt').inputValue(), before.prompt);
});
