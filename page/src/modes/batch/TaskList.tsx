// The task list beside the settings: the batch tasks with their run and delete buttons, and below them the recent
// batch runs from the store.
import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import type { BatchRunSummary } from '../../ipc';
import { backendLabel, officialSpecialName } from '../../tables/backends';
import { baseName, formatCredits, formatDateTime } from '../../helpers/format';
import { runStatusLabel } from '../../helpers/status';
import type { BatchController } from './useBatchController';
import type { BatchTask } from './tasks';

function taskBadge(task: BatchTask, running: boolean): string {
  if (running) return '运行中';
  if (task.status === 'completed') return '已完成';
  if (task.status === 'failed') return '失败';
  if (task.status === 'stopped') return '已停止';
  return '草稿';
}

function taskLine(task: BatchTask): string {
  if (task.sourceType === 'jsonl_assets') return `${task.assetItems?.length ?? 0} 张资产卡片`;
  if (task.selectedOfficialSpecial) return officialSpecialName(task.selectedOfficialSpecial);
  return task.prompt || '未填写 Prompt';
}

export function TaskList({ controller, onImport }: { controller: BatchController; onImport?: () => void }) {
  const { state } = controller;
  const { tasks, selectedTaskId, running } = state;
  return (
    // Until the stored tasks are read, a new or changed task would be overwritten by them.
    <div className="marlix-batch-tasks" data-testid="batch-tasks" inert={!state.loaded}>
      <div className="marlix-batch-tasks-head">
        <span className="marlix-work-title">澜影任务</span>
        <span className="marlix-dock-note">{tasks.length}个</span>
      </div>
      <div className="marlix-batch-tasks-actions">
        <button type="button" className="marlix-button" onClick={controller.newTask}>
          新建
        </button>
        <button type="button" className="marlix-button" onClick={controller.runAll}>
          全部运行
        </button>
        {onImport && (
          <button type="button" className="marlix-button" onClick={onImport}>
            导入 JSONL 资产
          </button>
        )}
      </div>
      <div className="marlix-dock-note">左侧管理批次，右侧卡片负责具体生成</div>
      {tasks.length === 0 ? (
        <div className="marlix-dock-note">暂无澜影任务</div>
      ) : (
        tasks.map((task) => {
          const inProgress = !!task.batchRunId && running.includes(task.batchRunId);
          return (
            <div
              key={task.id}
              role="button"
              tabIndex={0}
              title={task.name}
              data-testid="batch-task"
              className={`marlix-batch-task${task.id === selectedTaskId ? ' marlix-is-active' : ''}`}
              onClick={() => controller.selectTask(task)}
              onKeyDown={(e) => {
                if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                  e.preventDefault();
                  controller.selectTask(task);
                }
              }}
            >
              <div className="marlix-batch-task-line">
                <span className="marlix-batch-task-name">{task.name}</span>
                <button
                  type="button"
                  className="marlix-button marlix-button-small"
                  title="运行当前澜影任务"
                  disabled={inProgress}
                  onClick={(e) => {
                    e.stopPropagation();
                    controller.start(task);
                  }}
                >
                  运行
                </button>
                <button
                  type="button"
                  className="marlix-button marlix-button-small"
                  title={inProgress ? '运行中的任务不能删除' : '删除澜影任务'}
                  disabled={inProgress}
                  onClick={(e) => {
                    e.stopPropagation();
                    void controller.deleteTask(task);
                  }}
                >
                  删除
                </button>
              </div>
              <div className="marlix-batch-task-line">
                <span className="marlix-batch-task-sub">{taskLine(task)}</span>
                <span className={`marlix-badge marlix-task-${inProgress ? 'running' : task.status}`}>
                  {taskBadge(task, inProgress)}
                </span>
              </div>
              <div className="marlix-batch-task-line marlix-dock-note">
                <span className="marlix-batch-task-sub">
                  {task.sourceType === 'jsonl_assets' ? 'JSONL资产' : `${backendLabel(task.backend)} / ${task.aspectRatio}`}
                </span>
                <span>{task.batchRunId ? '有结果' : '未运行'}</span>
              </div>
            </div>
          );
        })
      )}
      <RecentBatches controller={controller} />
    </div>
  );
}

function RecentBatches({ controller }: { controller: BatchController }) {
  const { recent, view, running } = controller.state;
  const [open, setOpen] = useState(false);
  if (recent.length === 0) return null;
  return (
    <div className="marlix-batch-recent" data-testid="recent-batches">
      <button type="button" className="marlix-batch-recent-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        最近批次 {recent.length}条
      </button>
      {open &&
        recent.slice(0, 12).map((run) => (
          <RecentRow
            key={run.id}
            run={run}
            active={run.id === view.runId}
            inProgress={running.includes(run.id)}
            controller={controller}
          />
        ))}
    </div>
  );
}

function RecentRow({
  run,
  active,
  inProgress,
  controller,
}: {
  run: BatchRunSummary;
  active: boolean;
  inProgress: boolean;
  controller: BatchController;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="recent-batch"
      className={`marlix-recent-row${active ? ' marlix-is-active' : ''}`}
      title={run.outputDir}
      onClick={() => controller.openRecentBatch(run)}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          controller.openRecentBatch(run);
        }
      }}
    >
      <div className="marlix-batch-task-line">
        <span className="marlix-batch-task-name">{baseName(run.inputDir, '未选择目录')}</span>
        <span>{runStatusLabel(run.status)}</span>
        <button
          type="button"
          className="marlix-icon-button marlix-button-small"
          title={inProgress ? '运行中的最近批次不能删除' : '删除最近批次'}
          aria-label={inProgress ? '运行中的最近批次不能删除' : '删除最近批次'}
          disabled={inProgress}
          onClick={(e) => {
            e.stopPropagation();
            void controller.deleteRecentBatch(run);
          }}
        >
          <Trash2 size={13} />
        </button>
      </div>
      <div className="marlix-batch-task-sub">{run.officialSpecialName || run.prompt || '未填写 Prompt'}</div>
      <div className="marlix-dock-note">
        {formatDateTime(run.createdAt)} {run.backend ? backendLabel(run.backend) : '--'} {run.imageSize || '--'}
      </div>
      <div className="marlix-dock-note">
        {[
          `总 ${run.totalCount ?? 0}`,
          `成 ${run.succeededCount ?? 0}`,
          `败 ${run.failedCount ?? 0}`,
          `返 ${run.reworkedCount ?? 0}`,
        ].join(' · ')}{' '}
        {formatCredits(run.creditsCost)}积分
      </div>
    </div>
  );
}
