// Buying credits: price an amount, create an order, show its payment QR code and follow the order until it is
// paid, expires or cannot be checked any more (`useOrderWatch`). Closing abandons the order on the page side only.
import { useCallback, useEffect, useRef, useState } from 'react';
import { CircleCheck } from 'lucide-react';
import { ModalHeader } from '../components/ModalHeader';
import { serverClient } from '../server/server-client';
import { AmountStep, customDigits, type Quote } from './AmountStep';
import { PayingStep } from './PayingStep';
import { messageOf, useOrderWatch } from './useOrderWatch';

const DEFAULT_AMOUNT = 300;

type Step = 'select' | 'paying' | 'success' | 'error';

export interface RechargeModalProps {
  open: boolean;
  onClose: () => void;
  onRechargeSuccess: () => void;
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
  // Raised by every reset, so that the dialog prices its amount again even when the amount did not change.
  const [resets, setResets] = useState(0);
  const quoteRequest = useRef(0);
  const order = useOrderWatch(() => {
    setStep('success');
    onRechargeSuccess();
  });
  const { abandon } = order;

  const reset = useCallback(() => {
    abandon();
    quoteRequest.current += 1;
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
    setResets((n) => n + 1);
  }, [abandon]);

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

  const createOrder = async () => {
    // A reply that comes after the dialog was closed belongs to an abandoned order: it must neither reopen the
    // payment step nor start a watch nobody sees.
    const session = order.session();
    setCreating(true);
    setError(null);
    try {
      const reply = await serverClient.createOrder(amount);
      if (session !== order.session()) return;
      const id = String(reply?.order_id ?? '');
      setOrderId(id);
      setQrText(String(reply?.qr_code ?? ''));
      setPricePaid(typeof quote?.price_yuan === 'number' ? quote.price_yuan : null);
      setStep('paying');
      order.start(id);
    } catch (e) {
      if (session !== order.session()) return;
      setError(messageOf(e) || '创建订单失败');
      setStep('error');
    }
    setCreating(false);
  };

  const close = () => {
    order.stop();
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

  return (
    <div className="marlix-modal-backdrop" data-testid="recharge">
      <div className="marlix-modal marlix-recharge" role="dialog" aria-modal="true" aria-label="充值积分">
        {step === 'select' && (
          <AmountStep
            amount={amount}
            custom={custom}
            customText={customText}
            quote={quote}
            quoting={quoting}
            creating={creating}
            onPreset={choosePreset}
            onCustom={typeCustom}
            onCreate={() => void createOrder()}
            onClose={close}
          />
        )}

        {step === 'paying' && (
          <PayingStep
            qrText={qrText}
            pricePaid={pricePaid}
            amount={amount}
            polling={order.polling}
            serverStatus={order.serverStatus}
            onRefresh={() => orderId !== null && order.refresh(orderId)}
            onClose={close}
          />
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
