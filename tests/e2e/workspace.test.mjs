// The workspace behind the log-in: credits at once, every 30 s and on focus, the mode rail and the two window
// events, the settings popover with its settings kept in the configuration store, and the title bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { creditPill, logIn, loginScreen, openPage, openSettings, overflow, screenshots, workspace } from './frame.mjs';

let sim;
let host;
let browser;
let page;

const config = async (key) => {
  const reply = await host.call('get_config', { key });
  assert.equal(reply.ok, true, reply.error);
  return reply.value;
};
const waitForConfig = async (key, value) => {
  for (const until = Date.now() + 20_000; Date.now() < until; ) {
    if ((await config(key)) === value) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await config(key), value, key);
};
const activeMode = () => page.locator('.marlix-mode:not([hidden])').getAttribute('data-mode');

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await browser.newPage();
  await page.clock.install();
  await page.goto(host.pageUrl);
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('a first start writes the shared settings back with their defaults, before any log-in', async () => {
  await loginScreen(page).waitFor();
  await waitForConfig('moveProcessedInputs', 'true');
  await waitForConfig('primaryBackend', 'xais');
  await waitForConfig('backupBackend', '521.VE');
  await waitForConfig('pathPresets', '{}');
  assert.equal(await config('defaultInputDir'), '');
});

test('credits: at once after log-in, every 30 s, on focus; a drop to 0 opens the recharge dialog', async () => {
  await sim.clearLog();
  await logIn(page);
  await workspace(page).waitFor();
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
  // The server's catalogues are kept for the modes.
  await waitForConfig('officialSpecialsCache', JSON.stringify((await sim.control('GET', '/__sim/config')).official_specials));
  assert.ok((await config('modelCapabilitiesCache')).includes('seedance2'));

  await sim.account({ username: 'demo', credits: 1234.567 });
  await page.clock.fastForward(30_000);
  await creditPill(page).filter({ hasText: '1,234.57' }).waitFor();
  await sim.account({ username: 'demo', credits: 500 });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await creditPill(page).filter({ hasText: '500' }).waitFor();
  assert.equal(await page.getByTestId('recharge').count(), 0);

  await sim.account({ username: 'demo', credits: 0 });
  await page.clock.fastForward(30_000);
  await page.getByTestId('recharge').waitFor();
  await creditPill(page).filter({ hasText: /^0$/ }).waitFor();
  await page.getByTestId('recharge').getByRole('button', { name: '关闭' }).click();
  await sim.account({ username: 'demo', credits: 1000 });
});

test('the rail switches the four modes, and the two page events switch to theirs', async () => {
  await page.getByRole('button', { name: '切换到单帧' }).click();
  assert.equal(await activeMode(), 'single-frame');
  await page.getByRole('button', { name: '切换到视频' }).click();
  assert.equal(await activeMode(), 'video');
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent('marlix:canvas-import', { detail: { path: '/a.png', title: 't' } })),
  );
  assert.equal(await activeMode(), 'canvas');
  assert.equal(await page.getByRole('button', { name: '切换到画布' }).getAttribute('aria-pressed'), 'true');
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent('marlix:single-frame-import', { detail: { path: '/a.png' } })),
  );
  assert.equal(await activeMode(), 'single-frame');
  // Every mode stays mounted; only the active one is shown.
  assert.equal(await page.locator('.marlix-mode').count(), 4);
  await page.getByRole('button', { name: '切换到澜影' }).click();
  assert.equal(await activeMode(), 'vorel');

  const toggle = page.getByRole('button', { name: '收起任务栏' });
  // The batch mode's task list slides away; its settings column stays.
  await toggle.click();
  assert.equal(await page.locator('[data-mode=vorel] .marlix-batch-task-panel.marlix-is-open').count(), 0);
  await page.getByRole('button', { name: '展开任务栏' }).click();
  await page.locator('[data-mode=vorel] .marlix-batch-task-panel.marlix-is-open').waitFor();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
  await screenshots(page, 'workspace');
  for (const size of [{ width: 900, height: 600 }, { width: 1100, height: 750 }]) {
    await page.setViewportSize(size);
    assert.deepEqual(await overflow(page), { x: 0, y: 0 });
  }
});

test('the title bar maximises on a double click and its button follows the state', async () => {
  const maximize = page.getByTestId('titlebar-maximize');
  assert.equal(await maximize.getAttribute('title'), '最大化');
  await page.getByTestId('titlebar-drag').dblclick();
  await page.locator('[data-testid=titlebar-maximize][title=还原]').waitFor();
  await maximize.click();
  await page.locator('[data-testid=titlebar-maximize][title=最大化]').waitFor();
});

test('default paths: picked, typed, kept as a preset, applied, and read back through get_config', async () => {
  const settings = await openSettings(page);
  await settings.getByText('未设置').waitFor();
  await settings.getByRole('button', { name: /默认路径/ }).click();
  const dialog = page.getByTestId('path-settings');
  await dialog.getByRole('heading', { name: '默认路径设置' }).waitFor();
  await host.testRoute('dialogs', { answers: ['/data/输入 图片', null] });
  const [inputBrowse, outputBrowse] = await dialog.getByRole('button', { name: '浏览' }).all();
  await inputBrowse.click();
  await dialog.getByPlaceholder('选择图片所在文件夹').and(page.locator('[value="/data/输入 图片"]')).waitFor();
  await outputBrowse.click(); // cancelled: the field keeps its text
  await dialog.getByPlaceholder('选择输出目录').fill('/data/out');

  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('.marlix-ask input').fill('日常');
  await page.locator('.marlix-ask').getByRole('button', { name: '确定' }).click();
  await dialog.getByText('1 个').waitFor();
  await waitForConfig('pathPresets', JSON.stringify({ 日常: { inputDir: '/data/输入 图片', outputDir: '/data/out' } }));

  await dialog.getByRole('button', { name: '应用路径' }).click();
  await waitForConfig('defaultInputDir', '/data/输入 图片');
  await waitForConfig('defaultOutputDir', '/data/out');
  assert.equal(await dialog.count(), 0);
  await (await openSettings(page)).getByText('已设置').waitFor();

  // Cancel drops edits of the folders.
  await page.getByRole('button', { name: /默认路径/ }).click();
  await dialog.getByPlaceholder('选择输出目录').fill('/elsewhere');
  await dialog.getByRole('button', { name: '取消' }).click();
  await page.waitForTimeout(200);
  assert.equal(await config('defaultOutputDir'), '/data/out');

  // A reload reads them back.
  await page.reload();
  await workspace(page).waitFor();
  await (await openSettings(page)).getByRole('button', { name: /默认路径/ }).click();
  assert.equal(await dialog.getByPlaceholder('选择图片所在文件夹').inputValue(), '/data/输入 图片');
  await dialog.getByRole('button', { name: '关闭路径设置' }).click();
});

test('the move switch, the backend choice and the preview cache', async () => {
  const settings = await openSettings(page);
  const move = settings.getByRole('button', { name: '完成后整理原图' });
  assert.equal(await move.getAttribute('aria-pressed'), 'true');
  await move.click();
  await waitForConfig('moveProcessedInputs', 'false');

  assert.equal(await settings.getByRole('button', { name: '预览', exact: true }).isDisabled(), true);
  await settings.getByRole('button', { name: '备用', exact: true }).click();
  await waitForConfig('primaryBackend', '521.VE');
  await waitForConfig('backupBackend', 'xais');
  assert.equal(await settings.getByRole('button', { name: '备用', exact: true }).getAttribute('aria-pressed'), 'true');
  await settings.getByRole('button', { name: '默认', exact: true }).click();
  await waitForConfig('primaryBackend', 'xais');
  await waitForConfig('backupBackend', '521.VE');

  await settings.getByRole('button', { name: '清理预览缓存' }).click();
  await settings.getByTestId('cache-message').filter({ hasText: '预览缓存已清理' }).waitFor();
  await screenshots(page, 'settings');

  // A press outside closes the popover. Closed, it fades out and is then hidden: wait for that end, not for the
  // fade, which a slow poll misses.
  await page.mouse.click(700, 300);
  await page.getByTestId('settings').waitFor({ state: 'hidden' });
});

test('log-out takes the workspace down and shows the log-in screen', async () => {
  await page.getByRole('button', { name: '切换到视频' }).click();
  await (await openSettings(page)).getByRole('button', { name: '退出登录' }).click();
  await loginScreen(page).waitFor();
  assert.equal(await workspace(page).count(), 0);
  assert.equal(await page.getByRole('button', { name: '收起任务栏' }).count(), 0);
  await logIn(page);
  assert.equal(await activeMode(), 'vorel');
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
});
