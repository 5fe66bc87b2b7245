// Recharge against the simulator: pricing, the order's QR code (decoded from the rendered pixels and compared with
// the simulator's order), the order followed to "充值成功" with the new balance, and the ways a watch ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { creditPill, logIn, overflow, screenshots, workspace } from './frame.mjs';

let sim;
let host;
let browser;
let page;
let dialog;

const price = () => dialog.getByTestId('recharge-price').textContent();
const tick = () => page.clock.fastForward(3000);

async function openDialog() {
  await creditPill(page).click();
  await dialog.getByRole('heading', { name: '充值积分' }).waitFor();
}

/** Chooses an amount and creates the order; answers the simulator's order. */
async function order(amount) {
  await openDialog();
  await dialog.getByRole('button', { name: new RegExp(`^${amount}\\s*积分$`) }).click();
  await dialog.getByRole('button', { name: '立即充值' }).click();
  await dialog.getByRole('heading', { name: '扫码支付' }).waitFor();
  // The first check runs at once; later ones follow the (fake) clock.
  await dialog.getByText('服务器状态: pending').waitFor();
  const orders = await sim.control('GET', '/__sim/orders');
  return orders.find((o) => o.amount === amount && o.status === 'pending') ?? orders.at(-1);
}

async function closeDialog() {
  await dialog.getByRole('button', { name: /^(关闭二维码|完成)$/ }).click();
  await dialog.waitFor({ state: 'detached' });
}

before(async () => {
  sim = await startSimulator();
  await sim.config({ order_autopay_ms: null });
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await browser.newPage();
  dialog = page.getByTestId('recharge');
  await page.clock.install();
  await page.goto(host.pageUrl);
  await logIn(page);
  await workspace(page).waitFor();
  await creditPill(page).filter({ hasText: '1,000' }).waitFor();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('pricing follows the amount, presets and the custom field alike', async () => {
  await openDialog();
  await dialog.getByText('¥30.00').waitFor();
  assert.equal(await dialog.getByRole('button', { name: /^300\s*积分$/ }).getAttribute('aria-pressed'), 'true');
  await dialog.getByRole('button', { name: /^1000\s*积分$/ }).click();
  await dialog.getByText('¥85.00').waitFor();
  await dialog.getByText('85折优惠').waitFor();
  const custom = dialog.getByPlaceholder('输入积分数量');
  await custom.pressSequentially('1a2');
  assert.equal(await custom.inputValue(), '12');
  await dialog.getByText('¥1.20').waitFor();
  assert.equal(await dialog.getByRole('button', { name: /^1000\s*积分$/ }).getAttribute('aria-pressed'), 'false');
  assert.equal(await dialog.getByText('折优惠').count(), 0);
  // Clearing the field keeps the last amount.
  await custom.fill('');
  await page.waitForTimeout(200);
  assert.equal(await price(), '¥1.20');
  const quotes = await sim.log({ route: 'recharge.calculate' });
  assert.deepEqual(
    quotes.map((q) => q.json.amount),
    [300, 1000, 1, 12],
  );
  await dialog.getByRole('button', { name: /^300\s*积分$/ }).click();
  await dialog.getByText('¥30.00').waitFor();
  await screenshots(page, 'recharge');
  for (const size of [{ width: 900, height: 600 }, { width: 1100, height: 750 }]) {
    await page.setViewportSize(size);
    assert.deepEqual(await overflow(page), { x: 0, y: 0 });
  }
  await dialog.getByRole('button', { name: '关闭' }).click();
});

test('an order: its QR code carries the order, and the watch ends in "充值成功" with the new balance', async () => {
  const payment = `https://qr.sim.invalid/pay/${Date.now()}?sign=${'ab12'.repeat(12)}`;
  await sim.script({ route: 'recharge.create', patch: { qr_code: payment } });
  const placed = await order(500);
  await dialog.getByText('¥45.00 → 500 积分').waitFor();
  await dialog.getByText('自动轮询中...').waitFor();

  const shot = PNG.sync.read(await dialog.getByTestId('recharge-qr').screenshot());
  const code = jsQR(new Uint8ClampedArray(shot.data), shot.width, shot.height);
  assert.ok(code, 'the rendered QR code decodes');
  assert.equal(code.data, payment);
  assert.equal(placed.amount, 500);
  await screenshots(page, 'recharge-paying');

  await sim.order(placed.order_id, { status: 'success' });
  await tick();
  await dialog.getByText('充值成功').waitFor();
  await dialog.getByText('+500 积分已到账').waitFor();
  await creditPill(page).filter({ hasText: '1,500' }).waitFor();
  // Status reads never come from a cache.
  const [read] = await sim.log({ route: 'recharge.status' });
  assert.match(read.target, /^\/api\/recharge\/status\/R\d+\?_t=\d+$/);
  await closeDialog();
});

test('failed checks count up, the tenth stops the watch, and the manual refresh still finds it paid', async () => {
  const placed = await order(100);
  await sim.order(placed.order_id, { status_failures: 10 });
  await tick();
  await dialog.getByText('服务器状态: 查询失败(1): 订单查询失败，请稍后重试').waitFor();
  for (let i = 2; i <= 10; i++) await tick();
  await dialog.getByText('服务器状态: 网络异常，请点击手动刷新').waitFor();
  await dialog.getByText('轮询已停止').waitFor();
  const stopped = (await sim.log({ route: 'recharge.status' })).length;
  await tick();
  await tick();
  assert.equal((await sim.log({ route: 'recharge.status' })).length, stopped, 'no more checks after the tenth');

  await sim.order(placed.order_id, { status: 'SUCCESS' });
  await dialog.getByRole('button', { name: '已完成支付？点击刷新状态' }).click();
  await dialog.getByText('充值成功').waitFor();
  await creditPill(page).filter({ hasText: '1,600' }).waitFor();
  await closeDialog();
});

test('an order the list shows paid while its status reads fail is paid; an expired one stops the watch', async () => {
  let placed = await order(100);
  await sim.order(placed.order_id, { status_failures: 5, list_status: 'Success' });
  await tick();
  await dialog.getByText('充值成功').waitFor();
  await closeDialog();

  placed = await order(300);
  await sim.order(placed.order_id, { status: 'expired' });
  await tick();
  await dialog.getByText('服务器状态: 订单已过期，请重新发起充值').waitFor();
  await dialog.getByText('轮询已停止').waitFor();
  await closeDialog();
});

test('a failed order shows the server text, and "重试" goes back to the choice', async () => {
  await sim.script({ route: 'recharge.create', status: 503, json: { detail: '支付通道维护中' } });
  await openDialog();
  await dialog.getByText('¥30.00').waitFor();
  await dialog.getByRole('button', { name: '立即充值' }).click();
  await dialog.getByRole('heading', { name: '充值失败' }).waitFor();
  await dialog.locator('.marlix-error-box').filter({ hasText: '支付通道维护中' }).waitFor();
  await dialog.getByRole('button', { name: '重试' }).click();
  await dialog.getByRole('heading', { name: '充值积分' }).waitFor();
  await dialog.getByText('¥30.00').waitFor();
  await dialog.getByRole('button', { name: '关闭' }).click();
});
