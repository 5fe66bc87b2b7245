// The batch mode (澜影). Its task list, runs and results come with their own work; until then the mode shows the
// settings the shell hands it.
import { FolderOpen, Layers } from 'lucide-react';
import type { BackendId } from '../tables/backends';
import { backendLabel } from '../tables/backends';
import type { PathPresets } from '../paths/PathSettingsDialog';
import { EmptyState } from './EmptyState';
import { WorkModeFrame } from './WorkModeFrame';

export interface BatchModeProps {
  credits: number | null;
  showTaskPanel: boolean;
  onBalanceChanged: () => void;
  onSendToSingleFrame: (taskIds: string[]) => void;
  onRecharge: () => void;
  defaultInputDir: string;
  defaultOutputDir: string;
  pathPresets: PathPresets;
  onPathPresetsChange: (presets: PathPresets) => void;
  isActive: boolean;
  primaryBackend: BackendId;
  moveProcessedInputs: boolean;
}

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

export function BatchMode(props: BatchModeProps) {
  return (
    <WorkModeFrame
      showDock={props.showTaskPanel}
      toolbarStart={
        <>
          <span className="marlix-work-title">批量处理</span>
          <span className="marlix-work-subtitle">整文件夹出图，逐张审片</span>
        </>
      }
      toolbarEnd={<span className="marlix-chip">{backendLabel(props.primaryBackend)}通道</span>}
      dock={
        <div className="marlix-dock-section marlix-card">
          <div className="marlix-dock-heading">默认路径</div>
          <FolderLine label="输入" path={props.defaultInputDir} />
          <FolderLine label="输出" path={props.defaultOutputDir} />
          <div className="marlix-dock-note">
            {props.moveProcessedInputs ? '完成后原图移入“已处理”文件夹' : '完成后原图留在原文件夹'}
          </div>
        </div>
      }
      preview={<EmptyState icon={<Layers size={28} />} title="还没有批量任务" line="批量任务和结果会显示在这里。" />}
    />
  );
}
