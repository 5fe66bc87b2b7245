// The settings column of the selected task: where it came from (a batch result), its images, its parameters and
// prompt, its last failure and its log.
import { SelectMenu } from '../../components/SelectMenu';
import { formatDateTime } from '../../helpers/format';
import { Field, GenerationFields, PromptField } from '../shared/GenerationFields';
import { restoreVersion } from './actions';
import { useSingleFrame } from './context';
import { ImageSection } from './ImageSection';
import {
  chooseRatio,
  chooseSize,
  chooseSpecial,
  chooseVariant,
  fileName,
  LOG_SHOWN,
  MAX_GENERATION_COUNT,
  shownChoice,
  showId,
  type Task,
} from './model';
import { isFromBatch, sendModeLabel } from './labels';

const COUNT_OPTIONS = Array.from({ length: MAX_GENERATION_COUNT }, (_, i) => ({ value: i + 1, label: `${i + 1} 张` }));

function BatchOrigin({ task }: { task: Task }) {
  const { state, actions } = useSingleFrame();
  const versions = state.versions;
  return (
    <div className="marlix-card marlix-sf-section" data-testid="sf-batch-origin">
      <div className="marlix-sf-section-head">
        <span className="marlix-dock-heading">来自澜影</span>
        <span className="marlix-badge marlix-sf-badge-blue">{sendModeLabel(task)}</span>
      </div>
      <div className="marlix-dock-note">
        批次 {showId(task.sourceBatchRunId)} · 条目 {showId(task.sourceBatchItemId)}
      </div>
      <div className="marlix-dock-note">目标 {fileName(task.outputTargetPath)}</div>
      <div className="marlix-dock-note">候选会保存到暂存目录，确认后才会备份并替换澜影输出。</div>
      {versions.length > 0 && (
        <>
          <div className="marlix-sf-section-head">
            <span className="marlix-field-label">返写版本</span>
            <span className="marlix-dock-note">{versions.length} 条</span>
          </div>
          {versions.slice(0, 3).map((v) => (
            <div key={v.id} className="marlix-sf-version" data-testid="sf-version">
              <span className="marlix-dock-note">{formatDateTime(v.createdAt)}</span>
              <span className="marlix-sf-ellipsis">{fileName(v.backupPath || v.replacementPath)}</span>
              <button
                type="button"
                className="marlix-button"
                disabled={!v.backupPath}
                title={v.backupPath ? '回滚到该版本' : '该版本没有可回滚备份'}
                onClick={() => void restoreVersion(actions, v)}
              >
                回滚
              </button>
            </div>
          ))}
        </>
      )}
    </div>
  );
}

function Parameters({ task }: { task: Task }) {
  const { state, store, primaryBackend } = useSingleFrame();
  const { special, backend, variant, size, pipeline } = shownChoice(task, primaryBackend);
  const patch = (changes: Partial<Task> | null) => changes && store.dispatch({ type: 'patch', taskId: task.id, changes });
  return (
    <div className="marlix-sf-section">
      <GenerationFields
        look="column"
        shown={{
          specialId: task.officialSpecialId ?? '',
          special,
          pipeline,
          backend,
          variant,
          aspectRatio: task.aspectRatio,
          size,
          previewQuality: task.marlixPreviewQuality,
          previewModeration: task.marlixPreviewModeration,
        }}
        on={{
          special: (id) => patch(chooseSpecial(task, id, primaryBackend)),
          variant: (v) => patch(chooseVariant(task, v, primaryBackend)),
          aspectRatio: (r) => patch(chooseRatio(task, r, primaryBackend)),
          size: (s) => patch(chooseSize(task, s, primaryBackend)),
          previewQuality: (q) => patch({ marlixPreviewQuality: q }),
          previewModeration: (m) => patch({ marlixPreviewModeration: m }),
        }}
      />
      <Field
        look="column"
        label="生成数量"
        control={
          <SelectMenu
            ariaLabel="生成数量"
            value={state.generationCount}
            options={COUNT_OPTIONS}
            onChange={(n) => store.dispatch({ type: 'generation-count', n: Number(n) })}
          />
        }
      />
    </div>
  );
}

function Prompt({ task }: { task: Task }) {
  const { store } = useSingleFrame();
  const special = shownChoice(task, '').special;
  return (
    <div className="marlix-sf-section">
      <PromptField
        look="column"
        special={special}
        value={task.prompt}
        onChange={(prompt) =>
          store.dispatch({
            type: 'patch',
            taskId: task.id,
            changes: { prompt, officialSpecialId: null, officialSpecialName: null },
          })
        }
      />
    </div>
  );
}

function TaskLog({ task }: { task: Task }) {
  const { state } = useSingleFrame();
  const entries = state.log.filter((e) => e.taskId === task.id).slice(-LOG_SHOWN);
  return (
    <div className="marlix-card marlix-sf-section" data-testid="sf-log">
      <div className="marlix-sf-section-head">
        <span className="marlix-field-label">任务日志</span>
        <span className="marlix-dock-note">{entries.length} 条</span>
      </div>
      <div className="marlix-sf-log">
        {entries.length ? (
          entries.map((e, i) => (
            <div key={`${e.createdAt}-${i}`} className={`marlix-sf-log-${e.type}`}>
              {e.text}
            </div>
          ))
        ) : (
          <div className="marlix-dock-note">暂无日志</div>
        )}
      </div>
    </div>
  );
}

export function SettingsColumn({ task }: { task: Task }) {
  const { store } = useSingleFrame();
  return (
    <div className="marlix-sf-settings" data-testid="sf-settings">
      {isFromBatch(task) && <BatchOrigin task={task} />}
      <ImageSection task={task} />
      <Parameters task={task} />
      <Prompt task={task} />
      {task.errorMessage && <div className="marlix-error-box">{task.errorMessage}</div>}
      <TaskLog task={task} />
      <button
        type="button"
        className="marlix-button"
        disabled={!task.currentImagePath}
        onClick={() => store.dispatch({ type: 'viewer', path: task.currentImagePath })}
      >
        预览最新候选
      </button>
    </div>
  );
}
