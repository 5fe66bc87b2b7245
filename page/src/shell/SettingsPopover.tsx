// The settings popover of the rail: the account, the default folders, the move setting, the backend choice and
// the preview cache. It stays mounted so that it can fade in and out.
import { forwardRef } from 'react';
import { LogOut, RefreshCw, Wallet, X } from 'lucide-react';
import { formatCredits } from '../helpers/format';

export type BackendPick = '默认' | '备用' | '预览';

export interface SettingsPopoverProps {
  open: boolean;
  credits: number | null;
  foldersSet: boolean;
  moveProcessedInputs: boolean;
  backendPick: BackendPick;
  alternativeDisabled: boolean;
  previewDisabled: boolean;
  cacheMessage: string;
  onClose: () => void;
  onRefresh: () => void;
  onRecharge: () => void;
  onPaths: () => void;
  onMoveProcessedInputs: (on: boolean) => void;
  onBackend: (pick: BackendPick) => void;
  onClearCache: () => void;
  onLogout: () => void;
}

export const SettingsPopover = forwardRef<HTMLDivElement, SettingsPopoverProps>(function SettingsPopover(p, ref) {
  const picks: { pick: BackendPick; disabled: boolean }[] = [
    { pick: '默认', disabled: false },
    { pick: '备用', disabled: p.alternativeDisabled },
    { pick: '预览', disabled: p.previewDisabled },
  ];
  return (
    <div
      ref={ref}
      className={`marlix-popover marlix-settings${p.open ? ' marlix-is-open' : ''}`}
      role="dialog"
      aria-label="设置"
      aria-hidden={!p.open}
      data-testid="settings"
      inert={!p.open}
    >
      <div className="marlix-settings-head">
        <div>
          <div className="marlix-settings-title">设置</div>
          <div className="marlix-settings-subtitle">账户与客户端</div>
        </div>
        <button type="button" className="marlix-icon-button" aria-label="关闭设置" onClick={p.onClose}>
          <X size={15} aria-hidden />
        </button>
      </div>

      <div className="marlix-card marlix-settings-credits">
        <span className="marlix-settings-label">当前积分</span>
        <button type="button" className="marlix-settings-credit-value" onClick={p.onRefresh} data-testid="settings-credits">
          {p.credits === null ? '刷新' : `${formatCredits(p.credits)} 积分`}
        </button>
      </div>

      <button type="button" className="marlix-settings-row" onClick={p.onRefresh}>
        <RefreshCw size={14} aria-hidden />
        <span>刷新账户状态</span>
      </button>
      <button type="button" className="marlix-settings-row" onClick={p.onRecharge}>
        <Wallet size={14} aria-hidden />
        <span>充值积分</span>
      </button>
      <button type="button" className="marlix-settings-row" onClick={p.onPaths}>
        <span className="marlix-settings-row-main">默认路径</span>
        <span className={`marlix-settings-row-status${p.foldersSet ? ' marlix-is-set' : ''}`}>
          {p.foldersSet ? '已设置' : '未设置'}
        </span>
      </button>

      <div className="marlix-card marlix-settings-switch-card">
        <div className="marlix-settings-switch-text">
          <div className="marlix-settings-card-title">完成后整理原图</div>
          <div className="marlix-settings-card-line">把已处理原图移入“已处理”文件夹</div>
          <div className="marlix-settings-card-line">关闭后，原图会保留在原来的文件夹中。</div>
        </div>
        <button
          type="button"
          className={`marlix-switch${p.moveProcessedInputs ? ' marlix-is-on' : ''}`}
          aria-pressed={p.moveProcessedInputs}
          aria-label="完成后整理原图"
          onClick={() => p.onMoveProcessedInputs(!p.moveProcessedInputs)}
        >
          <span className="marlix-switch-knob" />
        </button>
      </div>

      <div className="marlix-card marlix-settings-backends">
        <div className="marlix-settings-card-title">生成后端</div>
        <div className="marlix-settings-backend-buttons">
          {picks.map(({ pick, disabled }) => (
            <button
              key={pick}
              type="button"
              className={`marlix-button marlix-settings-backend${p.backendPick === pick ? ' marlix-is-chosen' : ''}`}
              aria-pressed={p.backendPick === pick}
              disabled={disabled}
              onClick={() => p.onBackend(pick)}
            >
              {pick}
            </button>
          ))}
        </div>
        <div className="marlix-settings-card-line">默认用于新建任务，澜影预览为 GPT Image2 同步通道</div>
      </div>

      <button type="button" className="marlix-settings-row" onClick={p.onClearCache}>
        <span>清理预览缓存</span>
      </button>
      {p.cacheMessage && (
        <div className="marlix-settings-cache" data-testid="cache-message">
          {p.cacheMessage}
        </div>
      )}

      <button type="button" className="marlix-button marlix-button-danger marlix-settings-logout" onClick={p.onLogout}>
        <LogOut size={14} aria-hidden />
        <span>退出登录</span>
      </button>
    </div>
  );
});
