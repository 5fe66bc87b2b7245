// The single-frame mode. Its tasks, runs and candidates come with their own work; the task to show first and the
// prompt to read the tasks again are in its store (./single-frame-store.tsx).
import { Image } from 'lucide-react';
import { backendLabel } from '../tables/backends';
import { EmptyState } from './EmptyState';
import { useShellServices } from './shell-services';
import { WorkModeFrame } from './WorkModeFrame';

export function SingleFrameMode() {
  const { settings, showTaskPanel } = useShellServices();
  return (
    <WorkModeFrame
      showDock={showTaskPanel}
      toolbarStart={
        <>
          <span className="marlix-work-title">单帧精修</span>
          <span className="marlix-work-subtitle">一张图，多个候选</span>
        </>
      }
      toolbarEnd={<span className="marlix-chip">{backendLabel(settings.primaryBackend)}通道</span>}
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
