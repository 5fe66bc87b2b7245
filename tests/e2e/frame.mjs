// What the frame's journeys share: opening the page, logging in through the form, and reading the page.
import { artifactPath } from './harness.mjs';

export const DEMO = { username: 'demo', password: 'demo-password' };

/** Every console line of the pages opened here, to show that no token ever reaches the console. */
export const consoleLines = [];

export async function openPage(browser, host) {
  const page = await browser.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(host.pageUrl);
  return page;
}

export function loginForm(page) {
  return {
    username: page.getByPlaceholder('请输入用户名'),
    password: page.getByPlaceholder('请输入密码'),
    remember: page.getByRole('checkbox', { name: '记住登录状态' }),
    submit: page.locator('.marlix-login-submit'),
    error: page.locator('.marlix-login-error'),
  };
}

/** Fills and submits the form; answers when the workspace or an error is shown. */
export async function logIn(page, { username = DEMO.username, password = DEMO.password, remember = true } = {}) {
  const form = loginForm(page);
  await form.username.fill(username);
  await form.password.fill(password);
  if ((await form.remember.isChecked()) !== remember) await form.remember.click();
  await form.submit.click();
  await page.locator('[data-testid=workspace], .marlix-login-error').first().waitFor();
}

export const workspace = (page) => page.getByTestId('workspace');
export const loginScreen = (page) => page.getByTestId('login-screen');
export const creditPill = (page) => page.getByTestId('credit-pill');

export async function openSettings(page) {
  const settings = page.getByTestId('settings');
  if ((await settings.getAttribute('aria-hidden')) === 'true') await page.getByRole('button', { name: '打开设置' }).click();
  await page.locator('.marlix-settings.marlix-is-open').waitFor();
  return settings;
}

/** One screenshot per size, kept under test-artifacts/e2e. */
export async function screenshots(page, name) {
  const sizes = [
    { width: 1100, height: 750 },
    { width: 900, height: 600 },
  ];
  for (const size of sizes) {
    await page.setViewportSize(size);
    // Two frames after the resize the layout it caused is painted; transitions are finished by the capture itself.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: artifactPath(`${name}-${size.width}x${size.height}.png`), animations: 'disabled' });
  }
  await page.setViewportSize(sizes[0]);
}

/** Nothing of the page may overflow the window at this size (the document never scrolls). */
export async function overflow(page) {
  return page.evaluate(() => {
    const d = document.documentElement;
    return { x: d.scrollWidth - d.clientWidth, y: d.scrollHeight - d.clientHeight };
  });
}
