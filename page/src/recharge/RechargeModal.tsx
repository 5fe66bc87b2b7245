// Buying credits: price an amount, create an order, show its payment QR code and follow the order until it is
// paid, expires or cannot be checked any more. Closing abandons the order on the page side only.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { CircleCheck } from 'lucide-react';
import { ModalHeader } from '../components/ModalHeader';
import { serverClient } from '../server/server-client';

export const PRESET_AMOUNTS = [100, 300, 500, 1000] as const;
const DEFAULT_AMOUNT = 300;
const POLL_MS = 3000;
const FAILURE_LIMIT = 10;
const TAG = '[RechargeModal]';

type Step = 'select' | 'paying' | 'success' | 'error';

interface Quote {
  price_yuan?: unknown;
  discount_rate?: unknown;
}

export interface RechargeModalProps {
  open: boolean;
  onClose: () => void;
  onRechargeSuccess: () => void;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : '');
const twoDecimals = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n.toFixed(2) : null);
const yuan = (n: unknown) => {
  const text = twoDecimals(n);
  return text === null ? '--' : `¥${text}`;
};
const isSuccess = (status: unknown) => String(status ?? '').toLowerCase() === 'success';

/** The digits of what was typed into the custom field. */
export function customDigits(text: string): string {
  return text.replace(/\D/g, '');
}

function QrImage({ text }: { text: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current) return;
    QRCode.toCanvas(canvas.current, text, {
      width: 200,
      margin: 0,
      errorCorrectionLevel: 'M',
      color: { dark: '#000000', light: '#ffffff' },
    }).catch((e: unknown) => console.error(TAG, 'QR code', e));
  }, [text]);
  return (
    <div className="marlix-qr" data-testid="recharge-qr">
      <canvas ref={canvas} width={200} height={200} aria-label="支付二维码" />
    </div>
  );
}

// The dialog lives only while it is open: closing it drops its order, its price and its timer, and the next
// opening starts afresh.
export function RechargeModal({ open, ...rest }: RechargeModalProps) {
  return open ? <RechargeDialog {...rest} /> : null;
}

function RechargeDialog({ onClose, onRechargeSuccess }: Omit<RechargeModalProps, 'open'>) {
  const [step, setStep] = useState<Step>('select');
  const [amount, setAmount] = useState(DEFAULT_AMOUNT);
  const [custom, setCustom] = useState(false);
  const [customText, setCustomText] = useState('');
  const [quote, setQuote] = useState<Quote | null>(null);
  const [quoting, setQuoting] = useState(DEFAULT_AMOUNT > 0);
  const [orderId, setOrderId] = useState<string | null>(null);
  const [qrText, setQrText] = useState<string | null>(null);
  const [pricePaid, setPricePaid] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [polling, setPolling] = useState(false);
  const [serverStatus, setServerStatus] = useState<string | null>(null);
  // Raised by every reset, so that the dialog prices its amount again even when the amount did not change.
  const [resets, setResets] = useState(0);

  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const failures = useRef(0);
  const quoteRequest = useRef(0);
  // Bumped whenever a watch ends with the dialog, so that answers of an abandoned order change nothing.
  const watch = useRef(0);
  const successCallback = useRef(onRechargeSuccess);
  useLayoutEffect(() => {
    successCallback.current = onRechargeSuccess;
  });

  const stopTimer = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);

  const reset = useCallback(() => {
    stopTimer();
    watch.current += 1;
    quoteRequest.current += 1;
    failures.current = 0;
    setStep('select');
    setAmount(DEFAULT_AMOUNT);
    setCustom(false);
    setCustomText('');
    setQuote(null);
    setQuoting(false);
    setOrderId(null);
    setQrText(null);
    setPricePaid(null);
    setError(null);
    setCreating(false);
    setPolling(false);
    setServerStatus(null);
    setResets((n) => n + 1);
  }, [stopTimer]);

  useEffect(
    () => () => {
      stopTimer();
      watch.current += 1;
    },
    [stopTimer],
  );

  // Pricing follows the amount; an answer to an older amount is dropped.
  const priceFor = { amount, custom, resets };
  const [pricing, setPricing] = useState(priceFor);
  if (pricing.amount !== amount || pricing.custom !== custom || pricing.resets !== resets) {
    setPricing(priceFor);
    if (amount <= 0) setQuote(null);
    setQuoting(amount > 0);
  }
  useEffect(() => {
    const request = ++quoteRequest.current;
    if (amount <= 0) return;
    serverClient.calculateRecharge(amount).then(
      (reply) => {
        if (request !== quoteRequest.current) return;
        setQuote(reply);
        setQuoting(false);
      },
      () => {
        if (request === quoteRequest.current) setQuoting(false);
      },
    );
  }, [amount, custom, resets]);

  const paid = useCallback(
    (session: number) => {
      if (session !== watch.current) return;
      stopTimer();
      setPolling(false);
      setServerStatus('success');
      setStep('success');
      successCallback.current();
    },
    [stopTimer],
  );

  /** Whether the order list shows the order paid (then it is treated as paid). */
  const lookUp = useCallback(
    async (id: string, session: number) => {
      const orders = await serverClient.getRechargeOrders();
      const found = orders.some((o) => o.order_id === id && isSuccess(o.status));
      if (found && session === watch.current) {
        failures.current = 0;
        paid(session);
      }
      return found;
    },
    [paid],
  );

  const check = useCallback(
    async (id: string, session: number) => {
      try {
        const reply = await serverClient.queryOrderStatus(id);
        console.log(TAG, 'status', reply);
        if (session !== watch.current) return;
        failures.current = 0;
        const status = String(reply?.status ?? '');
        setServerStatus(status);
        if (status.toLowerCase() === 'success') return paid(session);
        if (status.toLowerCase() === 'expired') {
          stopTimer();
          setPolling(false);
          setServerStatus('订单已过期，请重新发起充值');
          return;
        }
        await lookUp(id, session).catch((e) => console.warn(TAG, 'order list', e));
      } catch (e) {
        console.warn(TAG, 'status check failed', e);
        if (session !== watch.current) return;
        try {
          if (await lookUp(id, session)) return;
        } catch (listError) {
          console.warn(TAG, 'order list', listError);
        }
        if (session !== watch.current) return;
        failures.current += 1;
        if (failures.current >= FAILURE_LIMIT) {
          stopTimer();
          setPolling(false);
          setServerStatus('网络异常，请点击手动刷新');
        } else {
          setServerStatus(`查询失败(${failures.current}): ${messageOf(e)}`);
        }
      }
    },
    [lookUp, paid, stopTimer],
  );

  const startWatching = (id: string) => {
    stopTimer();
    const session = ++watch.current;
    failures.current = 0;
    setPolling(true);
    setServerStatus(null);
    void check(id, session);
    timer.current = setInterval(() => void check(id, session), POLL_MS);
  };

  const createOrder = async () => {
    // A reply that comes after the dialog was closed belongs to an abandoned order: it must neither reopen the
    // payment step nor start a watch nobody sees.
    const session = watch.current;
    setCreating(true);
    setError(null);
    try {
      const reply = await serverClient.createOrder(amount);
      if (session !== watch.current) return;
      const id = String(reply?.order_id ?? '');
      setOrderId(id);
      setQrText(String(reply?.qr_code ?? ''));
      setPricePaid(typeof quote?.price_yuan === 'number' ? quote.price_yuan : null);
      setStep('paying');
      startWatching(id);
    } catch (e) {
      if (session !== watch.current) return;
      setError(messageOf(e) || '创建订单失败');
      setStep('error');
    }
    setCreating(false);
  };

  const close = () => {
    stopTimer();
    onClose();
  };

  const choosePreset = (n: number) => {
    setCustom(false);
    setCustomText('');
    setAmount(n);
  };

  const typeCustom = (text: string) => {
    const digits = customDigits(text);
    setCustomText(digits);
    const n = Number(digits);
    if (digits && n > 0) {
      setCustom(true);
      setAmount(n);
    }
  };

  const discount = typeof quote?.discount_rate === 'number' && quote.discount_rate < 1 ? quote.discount_rate : null;

  return (
    <div className="marlix-modal-backdrop" data-testid="recharge">
      <div className="marlix-modal marlix-recharge" role="dialog" aria-modal="true" aria-label="充值积分">
        {step === 'select' && (
          <>
            <ModalHeader title="充值积分" onClose={close} />
            <div className="marlix-recharge-presets">
              {PRESET_AMOUNTS.map((n) => (
                <button
                  key={n}
                  type="button"
                  className={`marlix-recharge-preset${!custom && amount === n ? ' marlix-is-chosen' : ''}`}
                  aria-pressed={!custom && amount === n}
                  onClick={() => choosePreset(n)}
                >
                  <span className="marlix-recharge-preset-number">{n}</span>
                  <span className="marlix-recharge-preset-unit">积分</span>
                </button>
              ))}
            </div>
            <label className={`marlix-recharge-custom${custom ? ' marlix-is-chosen' : ''}`}>
              <span>自定义</span>
              <input
                className="marlix-input"
                inputMode="numeric"
                placeholder="输入积分数量"
                value={customText}
                onChange={(e) => typeCustom(e.target.value)}
              />
              <span>积分</span>
            </label>
            <div className="marlix-card marlix-recharge-price">
              <span className="marlix-recharge-price-label">应付金额</span>
              <span className="marlix-recharge-price-value" data-testid="recharge-price">
                {quoting ? '...' : quote ? yuan(quote.price_yuan) : '--'}
              </span>
              {discount !== null && (
                <span className="marlix-recharge-discount">{`${Math.round(discount * 100)}折优惠`}</span>
              )}
            </div>
            <button
              type="button"
              className="marlix-button marlix-button-primary marlix-recharge-go"
              disabled={quoting || creating || !(amount > 0)}
              onClick={createOrder}
            >
              {creating ? '创建订单中...' : '立即充值'}
            </button>
          </>
        )}

        {step === 'paying' && (
          <>
            <ModalHeader title="扫码支付" onClose={close} />
            <div className="marlix-recharge-paying">
              {qrText !== null && <QrImage text={qrText} />}
              <div className="marlix-recharge-sum">{`¥${twoDecimals(pricePaid) ?? '--'} → ${amount} 积分`}</div>
              <div className="marlix-recharge-hint">请使用支付宝扫描二维码完成支付</div>
              <div className={`marlix-recharge-poll${polling ? ' marlix-is-polling' : ''}`} data-testid="recharge-poll">
                <span className="marlix-recharge-poll-dot" aria-hidden />
                <span>{polling ? '自动轮询中...' : '轮询已停止'}</span>
              </div>
              {serverStatus && (
                <div className="marlix-recharge-status" data-testid="recharge-status">{`服务器状态: ${serverStatus}`}</div>
              )}
              <button
                type="button"
                className="marlix-link-button"
                onClick={() => orderId !== null && void check(orderId, watch.current)}
              >
                已完成支付？点击刷新状态
              </button>
              <button type="button" className="marlix-button marlix-recharge-go" onClick={close}>
                关闭二维码
              </button>
            </div>
          </>
        )}

        {step === 'success' && (
          <div className="marlix-recharge-done">
            <CircleCheck size={44} className="marlix-recharge-done-icon" aria-hidden />
            <div className="marlix-recharge-done-title">充值成功</div>
            <div className="marlix-recharge-done-line">{`+${amount} 积分已到账`}</div>
            <button type="button" className="marlix-button marlix-button-primary marlix-recharge-go" onClick={close}>
              完成
            </button>
          </div>
        )}

        {step === 'error' && (
          <>
            <ModalHeader title="充值失败" onClose={close} />
            <div className="marlix-error-box" role="alert">
              {error || '未知错误'}
            </div>
            <button type="button" className="marlix-button marlix-recharge-go" onClick={reset}>
              重试
            </button>
          </>
        )}
      </div>
    </div>
  );
}
