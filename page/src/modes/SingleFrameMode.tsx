// The single-frame mode. Its tasks, runs and candidates come with their own work.
import { Image } from 'lucide-react';
import type { BackendId } from '../tables/backends';
import { backendLabel } from '../tables/backends';
import { EmptyState } from './EmptyState';
import { WorkModeFrame } from './WorkModeFrame';

export interface SingleFrameModeProps {
  showTaskPanel: boolean;
  onBalanceChanged: () => void;
  onRecharge: () => void;
  focusTaskId: string | null;
  refreshNonce: number;
  isActive: boolean;
  primaryBackend: BackendId;
}

export function SingleFrameMode(props: SingleFrameModeProps) {
  return (
    <WorkModeFrame
      showDock={props.showTaskPanel}
      toolbarStart={
        <>
          <span className="marlix-work-title">单帧精修</span>
          <span className="marlix-work-subtitle">一张图，多个候选</span>
        </>
      }
      toolbarEnd={<span className="marlix-chip">{backendLabel(props.primaryBackend)}通道</span>}
      dock={
        <div className="marlix-dock-section marlix-card">
          <div className="marlix-dock-heading">单帧任务</div>
          <div className="marlix-dock-note">暂无任务</div>
        </div>
      }
      preview={<EmptyState icon={<Image size={28} />} title="还没有单帧任务" line="单帧任务和候选结果会显示在这里。" />}
    />
  );
}
