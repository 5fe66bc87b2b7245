// The rail on the left of the workspace: the four modes from the top, the credit pill and the settings button at
// the bottom.
import type { Ref } from 'react';
import { Clapperboard, Image, Layers, Settings, Workflow } from 'lucide-react';
import { formatCredits } from '../helpers/format';
import type { Mode } from '../modes/shared/shell-services';

export type { Mode };

const MODES: { mode: Mode; label: string; Icon: typeof Image }[] = [
  { mode: 'single-frame', label: '单帧', Icon: Image },
  { mode: 'vorel', label: '澜影', Icon: Layers },
  { mode: 'video', label: '视频', Icon: Clapperboard },
  { mode: 'canvas', label: '画布', Icon: Workflow },
];

export interface ModeRailProps {
  mode: Mode;
  credits: number | null;
  settingsOpen: boolean;
  settingsButton: Ref<HTMLButtonElement>;
  onMode: (mode: Mode) => void;
  onRecharge: () => void;
  onToggleSettings: () => void;
}

export function ModeRail({ mode, credits, settingsOpen, settingsButton, onMode, onRecharge, onToggleSettings }: ModeRailProps) {
  return (
    <nav className="marlix-rail" aria-label="模式">
      <div className="marlix-rail-modes">
        {MODES.map(({ mode: m, label, Icon }) => (
          <button
            key={m}
            type="button"
            className={`marlix-rail-button${m === mode ? ' marlix-is-active' : ''}`}
            title={label}
            aria-label={`切换到${label}`}
            aria-pressed={m === mode}
            onClick={() => onMode(m)}
          >
            <Icon size={19} strokeWidth={1.8} aria-hidden />
          </button>
        ))}
      </div>
      <div className="marlix-rail-bottom">
        <button type="button" className="marlix-credit-pill" title="充值积分" aria-label="充值积分" onClick={onRecharge}>
          <span data-testid="credit-pill">{formatCredits(credits)}</span>
        </button>
        <button
          ref={settingsButton}
          type="button"
          className={`marlix-rail-settings${settingsOpen ? ' marlix-is-active' : ''}`}
          title="设置"
          aria-label="打开设置"
          aria-expanded={settingsOpen}
          onClick={onToggleSettings}
        >
          <Settings size={18} strokeWidth={1.8} aria-hidden />
        </button>
      </div>
    </nav>
  );
}
