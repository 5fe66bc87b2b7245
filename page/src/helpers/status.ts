// The status words of batch items and runs and the review labels, as every screen shows them.
const IN_PROGRESS = new Set(['started', 'billing', 'uploading', 'generating', 'downloading', 'saving', 'retrying']);
const SUCCEEDED = new Set(['completed', 'reworked', 'confirmed']);

export function isItemInProgress(status: string | null | undefined): boolean {
  return !!status && IN_PROGRESS.has(status);
}

export function isItemSucceeded(status: string | null | undefined): boolean {
  return !!status && SUCCEEDED.has(status);
}

/** A run that has ended for good: succeeded, failed or stopped. */
export function isRunEnded(status: string | null | undefined): boolean {
  return isItemSucceeded(status) || status === 'failed' || status === 'cancelled';
}

const RUN_LABELS: Record<string, string> = {
  running: '运行中',
  completed: '已完成',
  reworked: '已返修',
  confirmed: '已确认',
  cancelled: '已停止',
  failed: '失败',
  retrying: '重试中',
};

/** For runs, tasks and items alike. */
export function runStatusLabel(status: string | null | undefined): string {
  if (!status) return '就绪';
  if (RUN_LABELS[status]) return RUN_LABELS[status];
  if (IN_PROGRESS.has(status)) return '处理中';
  return status;
}

export interface ItemStatusLike {
  status?: string | null;
  retryCount?: number | null;
  progressText?: string | null;
}

const ITEM_LABELS: Record<string, string> = {
  completed: '已完成',
  reworked: '已返修',
  confirmed: '已确认',
  failed: '失败',
  cancelled: '已停止',
};

export function itemStatusLabel(item: ItemStatusLike): string {
  const status = item.status ?? '';
  if (ITEM_LABELS[status]) return ITEM_LABELS[status];
  if (status === 'retrying') {
    const n = item.retryCount ?? 0;
    return n > 0 ? `重试中 · 第 ${n} 次` : '重试中';
  }
  return item.progressText || '正在处理';
}

export function reviewStatusLabel(review: string | null | undefined): string {
  if (review === 'approved') return '满意';
  if (review === 'rejected') return '不满意';
  return '未审片';
}

/** The class of the badge that goes with the review label. */
export function reviewStatusBadge(review: string | null | undefined): string {
  if (review === 'approved') return 'marlix-badge marlix-badge-approved';
  if (review === 'rejected') return 'marlix-badge marlix-badge-rejected';
  return 'marlix-badge marlix-badge-unreviewed';
}

/** A failure that means the credits do not suffice: the screen opens the recharge dialog. */
export function isInsufficientCredits(text: string | null | undefined): boolean {
  return !!text && (text.includes('积分不足') || text.includes('Insufficient'));
}

export function isLoginProblem(text: string | null | undefined): boolean {
  return !!text && text.includes('登录');
}
