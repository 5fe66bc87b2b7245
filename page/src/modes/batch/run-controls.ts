// Run controls and what runs leave behind: run all, the stop and the forced stop, the recovery of items a restart
// interrupted (with the refund of what they were billed), the diagnostics export, and the run log's lines from the
// core's events.
import { errorText, type SidecarLogEvent } from '../../ipc';
import type { LogType } from './batch-store';
import { startBatchRun, type RunContext } from './runs';
import { BUSY_TEXT, checkTechnicalWords } from './wording';

function logLine(ctx: RunContext, text: string, logType: LogType) {
  ctx.dispatch({ type: 'log', text, logType });
}

/** "全部运行": every task that can run and is not running, all at once. */
export function runAll(ctx: RunContext) {
  const state = ctx.getState();
  const runnable = state.tasks.filter(
    (t) =>
      !!t.inputDir &&
      !!t.outputDir &&
      (!!t.prompt.trim() || !!t.selectedOfficialSpecial) &&
      !(t.batchRunId && state.running.includes(t.batchRunId)),
  );
  if (runnable.length === 0) {
    logLine(ctx, '没有可运行的澜影任务，请先配置输入/输出文件夹和 Prompt 或官方特调', 'warning');
    return;
  }
  for (const task of runnable) void startBatchRun(ctx, task);
}

export async function stopRuns(ctx: RunContext) {
  await ctx.invoke('stop_processing').catch(() => undefined);
  logLine(ctx, '已发送停止指令，将等待当前正在进行的任务完成...', 'warning');
}

export function forceStopQuestion(inFlight: number): string {
  return inFlight > 0
    ? `当前有正在进行的生图任务。\n强制停止将放弃这些任务，并且已经扣除的约 ${inFlight} 积分将不会退还！\n\n确定要强制停止吗？`
    : '确定要强制停止处理吗？';
}

export async function forceStopRuns(ctx: RunContext) {
  let inFlight: number;
  try {
    inFlight = Number(await ctx.invoke('get_in_flight_cost')) || 0;
  } catch {
    return;
  }
  if (!(await ctx.confirm(forceStopQuestion(inFlight)))) return;
  await ctx.invoke('force_stop_processing').catch(() => undefined);
  logLine(ctx, '已发送强制停止指令，正在丢弃当前任务...', 'error');
}

/** The summary of a recovery: how many items came back and how many of their charges were refunded. */
export function recoveryMessage(items: number, refunds: number): string {
  return `已恢复 ${items} 个中断的生图任务${refunds > 0 ? `，退回 ${refunds} 笔扣费` : ''}，可重新生成`;
}

/**
 * Items a restart interrupted come back as failed; each billed one is refunded exactly once, one after the other.
 * A refund that fails is not asked again: the core has already marked the item recovered.
 */
export async function recoverInterrupted(ctx: RunContext) {
  let recovered;
  try {
    recovered = await ctx.invoke('recover_interrupted_batch_items');
  } catch (e) {
    logLine(ctx, `恢复中断的生图任务失败：${errorText(e)}`, 'warning');
    return;
  }
  if (!Array.isArray(recovered) || recovered.length === 0) return;
  let refunds = 0;
  for (const item of recovered) {
    const taskId = (item.cloudTaskId ?? '').trim();
    if (!taskId) continue;
    try {
      await ctx.server.refundGenerateTask(taskId);
      refunds += 1;
    } catch {
      // Not reported and not retried.
    }
  }
  logLine(ctx, recoveryMessage(recovered.length, refunds), 'warning');
  if (refunds > 0) ctx.shell().refreshCredits();
  const runs = await ctx.loadRecentBatches();
  const viewed = ctx.getState().view.runId;
  if (viewed && recovered.some((item) => item.batchRunId === viewed)) await ctx.loadRunItems(viewed, runs);
}

export async function exportDiagnostics(ctx: RunContext) {
  try {
    const path = await ctx.invoke('export_latest_diagnostics');
    logLine(ctx, `诊断包已导出：${path}`, 'success');
  } catch (e) {
    const text = errorText(e);
    if (!text.includes('已取消')) logLine(ctx, `导出诊断包失败：${text}`, 'warning');
  }
}

/** The log line a "sidecar-log" event becomes, with the progress it reports; nothing for unknown types. */
export function sidecarLine(
  event: SidecarLogEvent,
): { text: string; logType: LogType; raw: boolean; replace: boolean; progress?: { current: number; total: number } } | null {
  switch (event.type) {
    case 'progress': {
      const head = `[${event.index}/${event.total}] ${event.name}`;
      const progress = { current: Number(event.index) || 0, total: Number(event.total) || 0 };
      if (event.status === 'success') return { text: `${head} ✓`, logType: 'success', raw: true, replace: false, progress };
      const message = event.message ? checkTechnicalWords(event.message) : '处理失败，请导出诊断包联系支持';
      return { text: `${head} ✗ ${message}`, logType: 'error', raw: true, replace: false, progress };
    }
    case 'progress_update':
      return {
        text: event.message ? checkTechnicalWords(event.message) : BUSY_TEXT,
        logType: 'progress_update',
        raw: true,
        replace: true,
      };
    case 'info':
    case 'warning':
    case 'error':
      return { text: checkTechnicalWords(event.message ?? ''), logType: event.type, raw: true, replace: false };
    default:
      return null;
  }
}
