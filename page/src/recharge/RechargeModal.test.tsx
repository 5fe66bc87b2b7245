// The ends of an order that no journey reaches: the dialog closed while the order is being created, and an order
// placed before any price came back.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { serverClient } from '../server/server-client';
import { RechargeModal } from './RechargeModal';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom draws no canvas; the QR code itself is decoded from real pixels in the recharge journey.
vi.mock('qrcode', () => ({ default: { toCanvas: async () => undefined } }));

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  vi.spyOn(serverClient, 'queryOrderStatus').mockResolvedValue({ status: 'pending' });
  vi.spyOn(serverClient, 'getRechargeOrders').mockResolvedValue([]);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const button = (name: string) =>
  Array.from(document.querySelectorAll('button')).find(
    (b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name,
  )!;
const heading = () => document.querySelector('.marlix-modal-title')?.textContent;

async function show(open: boolean, onClose = () => undefined) {
  await act(async () => root.render(<RechargeModal open={open} onClose={onClose} onRechargeSuccess={() => undefined} />));
  await settle();
}

it('an order whose reply comes after the dialog was closed is dropped: no payment step, no watch', async () => {
  vi.spyOn(serverClient, 'calculateRecharge').mockResolvedValue({ price_yuan: 30, discount_rate: 1 });
  let answer: (reply: { order_id: string; qr_code: string }) => void = () => undefined;
  vi.spyOn(serverClient, 'createOrder').mockReturnValue(new Promise((r) => (answer = r)));
  const onClose = vi.fn();
  await show(true, onClose);
  await act(async () => button('立即充值').click());
  expect(button('创建订单中...')).toBeDefined();

  await act(async () => button('关闭').click());
  expect(onClose).toHaveBeenCalledTimes(1);
  await show(false);
  await act(async () => answer({ order_id: 'R1', qr_code: 'https://pay.invalid/R1' }));
  await settle();
  expect(serverClient.queryOrderStatus).not.toHaveBeenCalled();

  await show(true);
  expect(heading()).toBe('充值积分');
  expect(button('立即充值').disabled).toBe(false);
});

it('an order placed without a price shows the amount paid as "¥--"', async () => {
  vi.spyOn(serverClient, 'calculateRecharge').mockRejectedValue(new Error('HTTP 503'));
  vi.spyOn(serverClient, 'createOrder').mockResolvedValue({ order_id: 'R2', qr_code: 'https://pay.invalid/R2' });
  await show(true);
  expect(document.querySelector('[data-testid=recharge-price]')?.textContent).toBe('--');
  await act(async () => button('立即充值').click());
  await settle();
  expect(heading()).toBe('扫码支付');
  expect(document.querySelector('.marlix-recharge-sum')?.textContent).toBe('¥-- → 300 积分');
  expect(serverClient.queryOrderStatus).toHaveBeenCalledWith('R2');
});
