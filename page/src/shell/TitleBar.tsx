// The page's own title bar in the frameless window: the task-panel toggle, the drag area and the three window
// buttons. Window actions go to the shell; in a plain browser they do nothing.
import { useCallback, useEffect, useState } from 'react';
import { Copy, Minus, PanelLeftClose, PanelLeftOpen, Square, X } from 'lucide-react';
import { appWindow, hasShell, type Unlisten } from '../ipc';
import { runCloseGuards } from '../helpers/close-guard';

export interface TitleBarProps {
  loggedIn: boolean;
  showTaskPanel: boolean;
  onToggleTaskPanel: () => void;
}

function run(action: () => Promise<unknown>): Promise<void> {
  if (!hasShell()) return Promise.resolve();
  return action().then(
    () => undefined,
    (e) => console.warn('Window action failed', e),
  );
}

export function TitleBar({ loggedIn, showTaskPanel, onToggleTaskPanel }: TitleBarProps) {
  const [maximized, setMaximized] = useState(false);

  const readMaximized = useCallback(() => {
    if (!hasShell()) return;
    appWindow.isMaximized().then(
      (m) => setMaximized(m === true),
      () => setMaximized(false),
    );
  }, []);

  useEffect(() => {
    readMaximized();
    if (!hasShell()) return;
    let unlisten: Unlisten | undefined;
    let gone = false;
    appWindow.onResized(readMaximized).then(
      (u) => (gone ? void u() : (unlisten = u)),
      () => undefined,
    );
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, [readMaximized]);

  const toggleMaximize = () => run(appWindow.toggleMaximize).then(readMaximized);
  const maximizeLabel = maximized ? '还原' : '最大化';

  return (
    <header className="marlix-titlebar" data-testid="titlebar">
      {loggedIn && (
        <button
          type="button"
          className="marlix-titlebar-button"
          title={showTaskPanel ? '收起任务栏' : '展开任务栏'}
          aria-label={showTaskPanel ? '收起任务栏' : '展开任务栏'}
          onClick={onToggleTaskPanel}
        >
          {showTaskPanel ? <PanelLeftClose size={15} aria-hidden /> : <PanelLeftOpen size={15} aria-hidden />}
        </button>
      )}
      <div
        className="marlix-titlebar-drag"
        data-testid="titlebar-drag"
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1) void run(appWindow.startDragging);
        }}
        onDoubleClick={() => void toggleMaximize()}
      >
        <span className="marlix-titlebar-mark" aria-hidden>
          M
        </span>
        <span className="marlix-titlebar-name">澜影</span>
      </div>
      <button
        type="button"
        className="marlix-titlebar-button"
        title="最小化"
        aria-label="最小化"
        onClick={() => void run(appWindow.minimize)}
      >
        <Minus size={15} aria-hidden />
      </button>
      <button
        type="button"
        className="marlix-titlebar-button"
        title={maximizeLabel}
        aria-label={maximizeLabel}
        data-testid="titlebar-maximize"
        onClick={() => void toggleMaximize()}
      >
        {maximized ? <Copy size={13} aria-hidden /> : <Square size={13} aria-hidden />}
      </button>
      <button
        type="button"
        className="marlix-titlebar-button marlix-titlebar-close"
        title="关闭"
        aria-label="关闭"
        onClick={() => void run(async () => (await runCloseGuards(), appWindow.close()))}
      >
        <X size={16} aria-hidden />
      </button>
    </header>
  );
}
