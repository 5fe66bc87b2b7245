// The log-in screen against the simulator: failures as clear messages, remember me across a restart of the host,
// a kept token let through or forgotten, and a 401 on any call logging the page out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import {
  DEMO,
  consoleLines,
  creditPill,
  logIn,
  loginForm,
  loginScreen,
  openPage,
  openSettings,
  overflow,
  screenshots,
  workspace,
} from './frame.mjs';

let sim;
let host;
let browser;
let scratch;

const hostEnv = () => ({ MARLIX_HOST_CREDENTIALS_FILE: join(scratch, 'credentials.json') });
const remembered = async () => (await host.call('credentials|get', { name: 'nb_token' })).value;
const storage = (page) =>
  page.evaluate(() => ({ local: { ...localStorage }, session: { ...sessionStorage } }));

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'marlix-login-'));
  sim = await startSimulator();
  host = await startBrowserHost({ env: hostEnv() });
  browser = await startBrowser({ sim });
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test('the screen: its form, the button enabled only with both fields, nothing overflowing at either size', async () => {
  const page = await openPage(browser, host);
  const form = loginForm(page);
  await page.getByRole('heading', { name: '登录澜影' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), '请输入用户名');
  assert.equal(await form.remember.isChecked(), true);
  assert.equal(await form.submit.isDisabled(), true);
  await form.username.fill('   ');
  await form.password.fill('x');
  assert.equal(await form.submit.isDisabled(), false, 'a user name of blanks counts as filled');
  await form.password.fill('');
  assert.equal(await form.submit.isDisabled(), true);
  await form.password.fill('secret');
  await page.getByRole('button', { name: '显示密码' }).click();
  assert.equal(await form.password.getAttribute('type'), 'text');
  await page.getByRole('button', { name: '隐藏密码' }).click();
  assert.equal(await form.password.getAttribute('type'), 'password');
  await form.username.fill('');
  await form.password.fill('');
  await screenshots(page, 'login');
  for (const size of [{ width: 900, height: 600 }, { width: 1100, height: 750 }]) {
    await page.setViewportSize(size);
    assert.deepEqual(await overflow(page), { x: 0, y: 0 });
  }
  await page.close();
});

test('failed log-ins read as clear messages and keep what was typed', async () => {
  const page = await openPage(browser, host);
  const form = loginForm(page);
  const attempt = async (password) => {
    await logIn(page, { password });
    return (await form.error.textContent()).trim();
  };
  assert.equal(await attempt('wrong'), '用户名或密码错误');
  assert.equal(await form.username.inputValue(), 'demo');

  await sim.config({ login_failure: '500' });
  assert.equal(await attempt('wrong'), 'Internal Server Error', 'a body that is not JSON shows the status text');
  await sim.config({ login_failure: '401' });
  assert.equal(await attempt('wrong'), '登录已过期，请重新登录');

  // The server goes away: every connection is cut before a reply (the browser retries a cut connection once).
  await sim.script({ route: 'auth.login', fault: 'reset_before', times: null });
  assert.equal(await attempt(DEMO.password), '无法连接服务器，请检查地址是否正确。');
  await sim.control('DELETE', '/__sim/scenarios');
  await sim.config({ login_failure: '400' });

  // The password went out exactly as typed.
  const [last] = (await sim.log({ route: 'auth.login' })).slice(-1);
  assert.deepEqual(last.json, { username: 'demo', password: DEMO.password });
  await page.close();
});

test('remember me: the token outlives a restart of the host; without it a new session asks again', async () => {
  let page = await openPage(browser, host);
  await logIn(page, { remember: true });
  await workspace(page).waitFor();
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
  const token = await remembered();
  assert.match(token, /^simtok-/);
  const kept = await storage(page);
  assert.ok(!Object.values(kept.local).includes(token), 'the remembered token never reaches localStorage');
  await page.close();

  await host.stop({ keepHome: true });
  host = await startBrowserHost({ env: hostEnv(), home: host.home, port: host.port, token: host.token });
  await sim.clearLog();
  page = await openPage(browser, host);
  await workspace(page).waitFor();
  const [check] = await sim.waitFor('auth.me', 1);
  assert.equal(check.headers.find(([n]) => n.toLowerCase() === 'authorization')[1], `Bearer ${token}`);
  assert.equal(await loginScreen(page).count(), 0);

  // Log out, then log in without remembering: the store is empty and a new session shows the form again.
  await (await openSettings(page)).getByRole('button', { name: '退出登录' }).click();
  await loginScreen(page).waitFor();
  assert.equal(await remembered(), null);
  await logIn(page, { remember: false });
  await workspace(page).waitFor();
  assert.equal(await remembered(), null);
  await page.close();
  page = await openPage(browser, host);
  await loginScreen(page).waitFor();
  await page.waitForTimeout(500);
  assert.equal(await workspace(page).count(), 0);
  await page.close();
});

test('a kept token the server refuses is forgotten without a word', async () => {
  await host.call('credentials|set', { name: 'nb_token', value: 'simtok-revoked' });
  await sim.clearLog();
  const page = await openPage(browser, host);
  await sim.waitFor('auth.me', 1);
  for (const until = Date.now() + 20_000; (await remembered()) !== null && Date.now() < until; ) {
    await page.waitForTimeout(100);
  }
  assert.equal(await remembered(), null);
  assert.equal(await loginScreen(page).isVisible(), true);
  assert.equal(await loginForm(page).error.count(), 0);
  await page.close();
});

test('a 401 on any call logs the page out; the workspace stays until the next reload', async () => {
  const page = await openPage(browser, host);
  await logIn(page, { remember: true });
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
  await sim.control('POST', '/__sim/accounts', { username: 'demo', token_expired: true });
  const settings = await openSettings(page);
  await settings.getByRole('button', { name: '刷新账户状态' }).click();
  await creditPill(page).filter({ hasText: '--' }).waitFor();
  await settings.getByTestId('settings-credits').filter({ hasText: '刷新' }).waitFor();
  assert.equal(await workspace(page).isVisible(), true);
  assert.equal(await remembered(), null);
  assert.equal((await storage(page)).session.nb_session_token, undefined);
  await sim.control('POST', '/__sim/accounts', { username: 'demo', token_expired: false });
  await page.reload();
  await loginScreen(page).waitFor();
  await page.close();
});

test('no token ever reached the console', () => {
  assert.ok(consoleLines.length > 0);
  assert.deepEqual(
    consoleLines.filter((line) => line.includes('simtok-')),
    [],
  );
});
