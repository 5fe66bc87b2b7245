// The batch mode (澜影). Its task list, runs and results come with their own work, their shared state in a store of
// the mode's own (./mode-store.tsx); until then the mode shows the shell's settings.
import { FolderOpen, Layers } from 'lucide-react';
import { backendLabel } from '../tables/backends';
import { EmptyState } from './EmptyState';
import { useShellServices } from './shell-services';
import { WorkModeFrame } from './WorkModeFrame';

function FolderLine({ label, path }: { label: string; path: string }) {
  return (
    <div className="marlix-dock-line">
      <FolderOpen size={14} aria-hidden />
      <span className="marlix-dock-line-label">{label}</span>
      <span className="marlix-dock-line-value" title={path || undefined}>
        {path || '未设置'}
      </span>
    </div>
  );
}

export function BatchMode() {
  const { settings, showTaskPanel } = useShellServices();
  return (
    <WorkModeFrame
      showDock={showTaskPanel}
      toolbarStart={
        <>
          <span className="marlix-work-title">批量处理</span>
          <span className="marlix-work-subtitle">整文件夹出图，逐张审片</span>
        </>
      }
      toolbarEnd={<span className="marlix-chip">{backendLabel(settings.primaryBackend)}通道</span>}
      dock={
        <div className="marlix-dock-section marlix-card">
          <div className="marlix-dock-heading">默认路径</div>
          <FolderLine label="输入" path={settings.defaultInputDir} />
          <FolderLine label="输出" path={settings.defaultOutputDir} />
          <div className="marlix-dock-note">
            {settings.moveProcessedInputs ? '完成后原图移入“已处理”文件夹' : '完成后原图留在原文件夹'}
          </div>
        </div>
      }
      preview={<EmptyState icon={<Layers size={28} />} title="还没有批量任务" line="批量任务和结果会显示在这里。" />}
    />
  );
}
