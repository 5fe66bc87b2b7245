// What the single-frame screens write about a task and its candidates: titles, the batch image a task started from,
// status words and badges, sizes and model names.
import { findOfficialSpecial, officialSpecialModelLabel, visiblePrompt } from '../../tables/backends';
import { fileName, orNull, type Candidate, type Task } from './model';

export function taskTitle(task: Task | null | undefined): string {
  if (!task) return '单帧任务';
  const path = orNull(task.sourceImagePath) ?? orNull(task.inputImageUrl) ?? orNull(task.currentImagePath);
  return fileName(path);
}

export function taskSubtitle(task: Task): string {
  return (
    findOfficialSpecial(task.officialSpecialId)?.name ||
    orNull(task.officialSpecialName) ||
    visiblePrompt(task.prompt).trim() ||
    '未填写 Prompt'
  );
}

export function isFromBatch(task: Task | null | undefined): boolean {
  return task?.sourceType === 'batch_result_rework';
}

/** Which batch image a task made from a batch result started from; empty for other tasks. */
export function sendModeLabel(task: Task): string {
  if (!isFromBatch(task)) return '';
  const dir = (task.stagingDir ?? '').replace(/\\/g, '/').replace(/\/$/, '');
  if (dir.endsWith('/original_with_result')) return '原图+预览';
  if (dir.endsWith('/original')) return '原图';
  if (dir.endsWith('/result')) return '结果图';
  const main = orNull(task.sourceImagePath) ?? orNull(task.inputImageUrl);
  const target = orNull(task.outputTargetPath);
  if (target && main === target) return '结果图';
  if (target && (task.references ?? []).includes(target)) return '原图+预览';
  return '原图';
}

const STATUS_LABELS: Record<string, string> = {
  draft: '草稿',
  queued: '等待中',
  generating: '生成中',
  completed: '已完成',
  failed: '失败',
  confirmed: '已确认',
  discarded: '已丢弃',
};

export function statusLabel(status: string | null | undefined): string {
  return STATUS_LABELS[status ?? ''] ?? status ?? '';
}

export function statusBadgeClass(status: string | null | undefined): string {
  const tone =
    status === 'generating' || status === 'queued' || status === 'confirmed'
      ? 'blue'
      : status === 'failed'
        ? 'red'
        : status === 'completed'
          ? 'light'
          : status === 'discarded'
            ? 'dim'
            : 'neutral';
  return `marlix-badge marlix-sf-badge-${tone}`;
}

/** "0 B", "1.5 KB", "3.5 MB": bytes without decimals, larger units with one. */
export function formatSize(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? Math.round(n) : n.toFixed(1)} ${units[unit]}`;
}

/** A candidate's model as the cards show it: the special's label when it has one. */
export function modelLabel(task: Task, candidate: Pick<Candidate, 'officialSpecialId' | 'model'>): string {
  return (
    officialSpecialModelLabel(candidate.officialSpecialId) ||
    officialSpecialModelLabel(task.officialSpecialId) ||
    candidate.model ||
    task.model
  );
}
