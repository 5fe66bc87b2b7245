// The first step of buying credits: a preset amount or one typed in, its price as the server quotes it, and the
// button that creates the order.
import { ModalHeader } from '../components/ModalHeader';

export const PRESET_AMOUNTS = [100, 300, 500, 1000] as const;

export interface Quote {
  price_yuan?: unknown;
  discount_rate?: unknown;
}

export const twoDecimals = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n.toFixed(2) : null);
const yuan = (n: unknown) => {
  const text = twoDecimals(n);
  return text === null ? '--' : `¥${text}`;
};

/** The digits of what was typed into the custom field. */
export function customDigits(text: string): string {
  return text.replace(/\D/g, '');
}

export interface AmountStepProps {
  amount: number;
  custom: boolean;
  customText: string;
  quote: Quote | null;
  quoting: boolean;
  creating: boolean;
  onPreset: (n: number) => void;
  onCustom: (text: string) => void;
  onCreate: () => void;
  onClose: () => void;
}

export function AmountStep({ amount, custom, customText, quote, quoting, creating, onPreset, onCustom, onCreate, onClose }: AmountStepProps) {
  const discount = typeof quote?.discount_rate === 'number' && quote.discount_rate < 1 ? quote.discount_rate : null;
  return (
    <>
      <ModalHeader title="充值积分" onClose={onClose} />
      <div className="marlix-recharge-presets">
        {PRESET_AMOUNTS.map((n) => (
          <button
            key={n}
            type="button"
            className={`marlix-recharge-preset${!custom && amount === n ? ' marlix-is-chosen' : ''}`}
            aria-pressed={!custom && amount === n}
            onClick={() => onPreset(n)}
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
          onChange={(e) => onCustom(e.target.value)}
        />
        <span>积分</span>
      </label>
      <div className="marlix-card marlix-recharge-price">
        <span className="marlix-recharge-price-label">应付金额</span>
        <span className="marlix-recharge-price-value" data-testid="recharge-price">
          {quoting ? '...' : quote ? yuan(quote.price_yuan) : '--'}
        </span>
        {discount !== null && <span className="marlix-recharge-discount">{`${Math.round(discount * 100)}折优惠`}</span>}
      </div>
      <button
        type="button"
        className="marlix-button marlix-button-primary marlix-recharge-go"
        disabled={quoting || creating || !(amount > 0)}
        onClick={onCreate}
      >
        {creating ? '创建订单中...' : '立即充值'}
      </button>
    </>
  );
}
