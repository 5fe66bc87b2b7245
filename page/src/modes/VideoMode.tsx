// The video mode. Its cards and generation come with their own work.
import { Clapperboard } from 'lucide-react';
import { EmptyState } from './EmptyState';
import { WorkModeFrame } from './WorkModeFrame';

export function VideoMode() {
  return (
    <WorkModeFrame
      toolbarStart={
        <>
          <span className="marlix-work-title">视频生成</span>
          <span className="marlix-work-subtitle">按任务文件批量生成视频</span>
        </>
      }
      dock={
        <div className="marlix-dock-section marlix-card">
          <div className="marlix-dock-heading">视频任务</div>
          <div className="marlix-dock-note">暂无任务</div>
        </div>
      }
      preview={<EmptyState icon={<Clapperboard size={28} />} title="还没有视频任务" line="视频任务和生成结果会显示在这里。" />}
    />
  );
}
