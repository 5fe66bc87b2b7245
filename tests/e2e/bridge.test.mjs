// Journeys through marlix-browser-host in Chromium: the bridge-check document proves each path of the bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBrowser, startBrowserHost } from './harness.mjs';

let host;
let browser;
let page;

// A 3 × 2 PNG, so that a loaded preview shows its size.
const PNG_3x2 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8DAwMDAxMDAAAAP/AIB1wV2AAAAAElFTkSuQmCC',
  'base64',
);

const text = (id) => page.getByTestId(id).textContent();
async function runCommand(name, args) {
  await page.getByTestId('cmd-name').fill(name);
  await page.getByTestId('cmd-args').fill(args);
  const before = await text('cmd-result');
  await page.getByTestId('cmd-run').click();
  await page.waitForFunction(
    (prev) => document.querySelector('[data-testid=cmd-result]').textContent !== prev,
    before,
  );
  const el = page.getByTestId('cmd-result');
  return { ok: !(await el.getAttribute('class')).includes('error'), text: await el.textContent() };
}

before(async () => {
  host = await startBrowserHost();
  browser = await startBrowser();
  page = await browser.newPage();
  await page.goto(`${host.base}/bridge-check.html?token=${host.token}`);
  await page.getByTestId('first-reply').filter({ hasText: '0' }).waitFor();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
});

test('the page loads from the host and its first command answers', async () => {
  assert.equal(await text('transport'), 'browser');
  assert.equal(await text('first-reply'), '0');
  assert.equal(await page.title(), '澜影');
});

test('commands answer values and error texts', async () => {
  const dir = join(host.home, 'images');
  mkdirSync(dir);
  for (const name of ['a.PNG', 'b.jpg', 'c.txt']) writeFileSync(join(dir, name), 'x');
  assert.deepEqual(await runCommand('count_images', JSON.stringify({ dir })), { ok: true, text: '2' });
  assert.deepEqual(await runCommand('count_images', '{}'), {
    ok: false,
    text: 'invalid args `dir` for command `count_images`: command count_images missing required key dir',
  });
  assert.deepEqual(await runCommand('count_images', '{"dir":7}'), {
    ok: false,
    text: 'invalid args `dir` for command `count_images`: invalid type: integer `7`, expected a string',
  });
  assert.deepEqual(await runCommand('no_such_command', '{}'), {
    ok: false,
    text: 'Command no_such_command not found',
  });
  assert.deepEqual(await runCommand('process|restart', '{}'), {
    ok: false,
    text: 'Command process|restart not allowed',
  });
  // The page still answers after the refusals.
  assert.deepEqual(await runCommand('get_in_flight_cost', '{}'), { ok: true, text: '0' });
});

test('events reach the page in the order they were sent', async () => {
  for (let i = 1; i <= 5; i++) await host.testRoute('emit', { event: 'bridge-check', payload: { n: i, 文: '澜影' } });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=events] li').length >= 5);
  const lines = await page.getByTestId('events').locator('li').allTextContents();
  assert.deepEqual(
    lines.slice(-5),
    [1, 2, 3, 4, 5].map((n) => `bridge-check:{"n":${n},"文":"澜影"}`),
  );
});

test('dialogs answer with the scripted choices', async () => {
  await host.testRoute('dialogs', { answers: ['/data/in', null, ['/a/1.png', '/a/2.webp'], null] });
  const pick = async (id) => {
    const prev = await text('dialog-result');
    await page.getByTestId(id).click();
    await page.waitForFunction((p) => document.querySelector('[data-testid=dialog-result]').textContent !== p, prev);
    return text('dialog-result');
  };
  assert.equal(await pick('pick-folder'), '"/data/in"');
  assert.equal(await pick('pick-image'), 'null');
  assert.equal(await pick('pick-images'), '["/a/1.png","/a/2.webp"]');
  assert.equal(await pick('pick-images'), '[]');
  const seen = await host.testRoute('dialogs/seen');
  assert.deepEqual(
    seen.map((r) => r.mode),
    ['pickFolder', 'openFile', 'openFiles', 'openFiles'],
  );
  assert.deepEqual(seen[1].filters, [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] }]);
});

test('a local image from any folder loads through the asset helper', async () => {
  const dir = join(host.home, '外部 文件夹#1');
  mkdirSync(dir);
  const file = join(dir, 'preview 图.png');
  writeFileSync(file, PNG_3x2);
  await page.getByTestId('asset-path').fill(file);
  await page.getByTestId('asset-status').filter({ hasText: 'loaded 3x2' }).waitFor();
  await page.getByTestId('asset-path').fill(join(dir, 'missing.png'));
  await page.getByTestId('asset-status').filter({ hasText: 'failed' }).waitFor();
});

test('credentials are kept in memory, the opener is recorded, window actions answer', async () => {
  await page.getByTestId('cred-value').fill('t0ken');
  await page.getByTestId('cred-set').click();
  await page.getByTestId('cred-result').filter({ hasText: 'null' }).waitFor();
  await page.getByTestId('cred-get').click();
  await page.getByTestId('cred-result').filter({ hasText: '"t0ken"' }).waitFor();
  await page.getByTestId('cred-delete').click();
  await page.getByTestId('cred-get').click();
  await page.getByTestId('cred-result').filter({ hasText: /^null$/ }).waitFor();

  await page.getByTestId('open-url').fill('https://example.com/help');
  await page.getByTestId('open-url-run').click();
  await page.getByTestId('open-result').filter({ hasText: 'null' }).waitFor();
  await page.getByTestId('open-url').fill('file:///etc/passwd');
  await page.getByTestId('open-url-run').click();
  await page.getByTestId('open-result').filter({ hasText: 'Not allowed to open url file:///etc/passwd' }).waitFor();
  assert.deepEqual(await host.testRoute('opener/seen'), [{ kind: 'open_url', target: 'https://example.com/help' }]);

  assert.deepEqual(await runCommand('window|is_maximized', '{}'), { ok: true, text: 'false' });
  assert.deepEqual(await runCommand('window|toggle_maximize', '{}'), { ok: true, text: 'null' });
  assert.deepEqual(await runCommand('window|is_maximized', '{}'), { ok: true, text: 'true' });
  await page.getByTestId('update-check').click();
  await page.getByTestId('update-result').filter({ hasText: 'null' }).waitFor();
});

test('many long commands pending at once do not stall the page', async () => {
  // More than the browser's six connections per origin, each held by a dialog the user keeps open; a short
  // command sent after them still answers while every dialog is open.
  const held = Array.from({ length: 12 }, () => ({ held: true }));
  await host.testRoute('dialogs', { answers: held });
  await page.evaluate(() => {
    document.querySelector('[data-testid=dialog-result]').textContent = 'pending';
  });
  for (let i = 0; i < 12; i++) await page.getByTestId('pick-folder').click();
  assert.deepEqual(await runCommand('count_images', '{"dir":""}'), { ok: false, text: '目录不存在: ' });
  assert.equal(await text('dialog-result'), 'pending');
  await host.testRoute('dialogs/release');
  await page.getByTestId('dialog-result').filter({ hasText: 'null' }).waitFor();
});

test('the HTTP route stays for curl-level callers and wants the token', async () => {
  assert.deepEqual(await host.call('get_in_flight_cost'), { ok: true, value: 0 });
  assert.deepEqual(await host.call('window|set_title', { title: 'x' }), {
    ok: false,
    error: 'Command window|set_title not allowed',
  });
  const r = await fetch(`${host.base}/ipc/get_in_flight_cost`, { method: 'POST', body: '{}' });
  assert.equal(r.status, 401);
});
