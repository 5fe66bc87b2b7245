// The task panel: "新建", "全部运行", the staging cleanup and the list of tasks with their state.
import { Square, Trash2 } from 'lucide-react';
import { backendLabel } from '../../tables/backends';
import { cleanupStaging, createTask, deleteTask } from './actions';
import { useSingleFrame } from './context';
import { gridEntries } from './grid';
import { isFromBatch, sendModeLabel, statusBadgeClass, statusLabel, taskSubtitle, taskTitle } from './labels';
import { MAX_GENERATION_COUNT, showId, type Task } from './model';
import { runAll, stopTask } from './runs';
import { anyRunning, isRunning } from './state';

const STOP_TITLE = '停止前端排队，已提交的请求可能仍会完成';

function TaskItem({ task, selected }: { task: Task; selected: boolean }) {
  const { state, store, actions, runs } = useSingleFrame();
  const running = isRunning(state, task.id);
  const confirmed = task.candidates.filter((c) => c.status === 'confirmed').length;
  // As the grid draws them: a card that holds its candidate is that candidate, counted once.
  const count = gridEntries(task, state.cards[task.id]).length;
  const select = () => store.dispatch({ type: 'select', id: task.id });
  return (
    <div
      role="button"
      tabIndex={0}
      className={`marlix-sf-task${selected ? ' marlix-is-active' : ''}`}
      data-testid="sf-task"
      data-task-id={task.id}
      onClick={select}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          select();
        }
      }}
    >
      <div className="marlix-sf-task-line">
        <span className="marlix-sf-task-title" title={taskTitle(task)}>
          {taskTitle(task)}
        </span>
        <span className={statusBadgeClass(task.status)}>{statusLabel(task.status)}</span>
        {running && (
          <button
            type="button"
            className="marlix-icon-button"
            title={STOP_TITLE}
            aria-label="停止"
            onClick={(e) => {
              e.stopPropagation();
              stopTask(runs, task, true);
            }}
          >
            <Square size={12} />
          </button>
        )}
        <button
          type="button"
          className="marlix-icon-button"
          disabled={running}
          title={running ? '生成中的任务不能删除' : '删除单帧任务'}
          aria-label="删除单帧任务"
          onClick={(e) => {
            e.stopPropagation();
            void deleteTask(actions, task);
          }}
        >
          <Trash2 size={12} />
        </button>
      </div>
      <div className="marlix-sf-task-line marlix-sf-task-sub">
        {isFromBatch(task) && <span className="marlix-badge marlix-sf-badge-blue">来自澜影</span>}
        <span className="marlix-sf-ellipsis">{taskSubtitle(task)}</span>
      </div>
      <div className="marlix-sf-task-line marlix-sf-task-meta">
        <span className="marlix-sf-ellipsis">
          {isFromBatch(task)
            ? `${sendModeLabel(task)} · 批次 ${showId(task.sourceBatchRunId)} · 条目 ${showId(task.sourceBatchItemId)}`
            : `${backendLabel(task.backend)} / ${task.aspectRatio}`}
        </span>
        <span>{confirmed > 0 ? `已返写 ${confirmed}` : `候选 ${count}`}</span>
      </div>
    </div>
  );
}

export function TaskPanel() {
  const { state, actions, runs } = useSingleFrame();
  const selected = state.tasks.find((t) => t.id === state.selectedId) ?? state.tasks[0] ?? null;
  return (
    <div className="marlix-sf-panel-inner">
      <div className="marlix-sf-panel-head">
        <span className="marlix-dock-heading">单帧任务</span>
        <div className="marlix-sf-row">
          <button type="button" className="marlix-button marlix-button-primary" onClick={() => void createTask(actions)}>
            新建
          </button>
          <button
            type="button"
            className="marlix-button"
            disabled={!state.tasks.length || anyRunning(state)}
            onClick={() => void runAll(runs)}
          >
            全部运行
          </button>
        </div>
        <div className="marlix-dock-note">全部运行最多并发 {MAX_GENERATION_COUNT} 个任务</div>
        <button type="button" className="marlix-button" onClick={() => void cleanupStaging(actions)}>
          清理暂存
        </button>
      </div>
      <div className="marlix-sf-task-list" data-testid="sf-task-list">
        {state.loading ? (
          <div className="marlix-dock-note">正在加载任务...</div>
        ) : !state.tasks.length ? (
          <div className="marlix-dock-note">暂无单帧任务</div>
        ) : (
          state.tasks.map((task) => <TaskItem key={task.id} task={task} selected={task.id === selected?.id} />)
        )}
      </div>
    </div>
  );
}
