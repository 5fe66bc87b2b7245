// The frame the batch, single-frame and video modes share: a toolbar with its parts pushed to both ends, then a
// 332 px options dock beside a flexible preview area, each scrolling on its own.
import type { ReactNode } from 'react';

export interface WorkModeFrameProps {
  toolbarStart: ReactNode;
  toolbarEnd?: ReactNode;
  dock: ReactNode;
  preview: ReactNode;
  showDock?: boolean;
}

export function WorkModeFrame({ toolbarStart, toolbarEnd, dock, preview, showDock = true }: WorkModeFrameProps) {
  return (
    <div className="marlix-work">
      <div className="marlix-work-toolbar">
        <div className="marlix-work-toolbar-start">{toolbarStart}</div>
        <div className="marlix-work-toolbar-end">{toolbarEnd}</div>
      </div>
      <div className="marlix-work-body">
        {showDock && <aside className="marlix-work-dock">{dock}</aside>}
        <section className="marlix-work-preview">{preview}</section>
      </div>
    </div>
  );
}
