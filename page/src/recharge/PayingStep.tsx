// The payment step: the order's QR code, what it costs and buys, and how the watch of the order stands.
import { useEffect, useRef } from 'react';
import QRCode from 'qrcode';
import { ModalHeader } from '../components/ModalHeader';
import { twoDecimals } from './AmountStep';
import { TAG } from './useOrderWatch';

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

export interface PayingStepProps {
  qrText: string | null;
  pricePaid: number | null;
  amount: number;
  polling: boolean;
  serverStatus: string | null;
  onRefresh: () => void;
  onClose: () => void;
}

export function PayingStep({ qrText, pricePaid, amount, polling, serverStatus, onRefresh, onClose }: PayingStepProps) {
  return (
    <>
      <ModalHeader title="扫码支付" onClose={onClose} />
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
        <button type="button" className="marlix-link-button" onClick={onRefresh}>
          已完成支付？点击刷新状态
        </button>
        <button type="button" className="marlix-button marlix-recharge-go" onClick={onClose}>
          关闭二维码
        </button>
      </div>
    </>
  );
}
