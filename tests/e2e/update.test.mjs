// The update dialog against the shell's real updater: a manifest signed at test time with a throw-away minisign
// key, a tampered package refused, a later dismissal kept, and a verified package downloaded with progress and
// put in place of the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactPath, startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { loginScreen, openPage } from './frame.mjs';

const NOTES = '新版本：批量处理更快\n修复若干问题 <b>不是标记</b>';

let sim;
let host;
let browser;
let scratch;
let program;
let pkg;

const minisign = (...args) => execFileSync('minisign', args, { stdio: ['ignore', 'ignore', 'pipe'] });

async function offer(file) {
  const signature = readFileSync(join(scratch, 'marlix-0.0.52.minisig'), 'utf8');
  const manifest = {
    version: '0.0.52',
    notes: NOTES,
    pub_date: '2026-12-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${sim.origins.update}/${file}`, signature } },
  };
  await sim.file({ path: '/latest.json', role: 'update', json: manifest });
}

async function openWithOffer() {
  const page = await openPage(browser, host);
  await loginScreen(page).waitFor();
  const dialog = page.getByTestId('update-dialog');
  await dialog.getByRole('heading', { name: '发现新版本 v0.0.52' }).waitFor();
  return { page, dialog };
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'marlix-update-'));
  minisign('-G', '-W', '-p', join(scratch, 'k.pub'), '-s', join(scratch, 'k.key'));
  pkg = Buffer.concat([randomBytes(4 << 20), Buffer.from('\nmarlix 0.0.52\n')]);
  writeFileSync(join(scratch, 'marlix-0.0.52'), pkg);
  minisign('-S', '-s', join(scratch, 'k.key'), '-m', join(scratch, 'marlix-0.0.52'));
  mkdirSync(join(scratch, 'app'));
  program = join(scratch, 'app', 'marlix');
  writeFileSync(program, 'marlix 0.0.51\n', { mode: 0o755 });

  sim = await startSimulator();
  await sim.file({ path: '/marlix-0.0.52', role: 'update', base64: pkg.toString('base64') });
  await sim.file({ path: '/tampered', role: 'update', base64: Buffer.concat([pkg, Buffer.from('x')]).toString('base64') });
  host = await startBrowserHost({
    env: {
      MARLIX_UPDATE_ENDPOINT: `${sim.origins.update}/latest.json`,
      MARLIX_UPDATE_PUBKEY: readFileSync(join(scratch, 'k.pub')).toString('base64'),
      MARLIX_UPDATE_PROGRAM: program,
    },
  });
  browser = await startBrowser({ sim });
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test('a tampered package is refused: the failure shows and the program stays as it was', async () => {
  await offer('tampered');
  const { page, dialog } = await openWithOffer();
  const notes = dialog.locator('.marlix-update-notes');
  assert.equal(await notes.textContent(), NOTES, 'the notes are shown as plain text, line breaks kept');
  assert.equal(await notes.locator('b').count(), 0);
  await dialog.getByRole('button', { name: '立即更新' }).click();
  await dialog.locator('.marlix-update-error').filter({ hasText: '更新失败：签名校验失败' }).waitFor();
  await dialog.getByRole('button', { name: '立即更新' }).waitFor();
  assert.equal(readFileSync(program, 'utf8'), 'marlix 0.0.51\n');
  await page.screenshot({ path: artifactPath('update-refused-1100x750.png') });
  await page.close();
});

test('"以后再说" hides the offer for the rest of the page\'s life', async () => {
  const { page, dialog } = await openWithOffer();
  await dialog.getByRole('button', { name: '以后再说' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForTimeout(1500);
  assert.equal(await dialog.count(), 0);
  await page.close();
});

test('a verified package downloads with progress and takes the place of the program', async () => {
  await offer('marlix-0.0.52');
  // Paced in pieces, so that a loaded machine cannot deliver the whole download between two renders.
  const piece = 256 << 10;
  const chunks = [];
  for (let at = 0; at < pkg.length; at += piece) {
    chunks.push({ delay_ms: 60, base64: pkg.subarray(at, at + piece).toString('base64') });
  }
  await sim.script([
    {
      route: 'update.get',
      path: '/marlix-0.0.52',
      headers: { 'Content-Type': 'application/octet-stream', 'Content-Length': String(pkg.length) },
      chunks,
    },
  ]);
  const { page, dialog } = await openWithOffer();
  await page.evaluate(() => {
    window.__percents = [];
    new MutationObserver(() => {
      const shown = document.querySelector('.marlix-update-percent')?.textContent;
      if (shown && window.__percents.at(-1) !== shown) window.__percents.push(shown);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await dialog.getByRole('button', { name: '立即更新' }).click();
  await dialog.getByText('下载完成后将自动重启应用').waitFor();
  await dialog.locator('.marlix-update-percent').filter({ hasText: '100%' }).waitFor();
  for (const until = Date.now() + 30_000; !readFileSync(program).equals(pkg) && Date.now() < until; ) {
    await page.waitForTimeout(100);
  }
  assert.ok(readFileSync(program).equals(pkg), 'the verified package replaced the program');
  const percents = await page.evaluate(() => window.__percents);
  assert.equal(percents.at(-1), '100%');
  assert.ok(
    percents.some((p) => parseInt(p, 10) > 0 && parseInt(p, 10) < 100),
    `progress between 0 and 100 was shown: ${percents.join(' ')}`,
  );
  // As in the window, whose program restarts at this point, the dialog is left downloading, without a failure.
  assert.equal(await dialog.locator('.marlix-update-error').count(), 0);
  await page.close();
});
