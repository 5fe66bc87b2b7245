// What the single-frame screen does besides runs: loading, creating, saving and deleting tasks, image and
// reference changes, candidates (confirm, discard, parameters back), batch result versions, the staging cleanup
// and the mask save. Each reads the latest state from the store and reports in the log and the status line.
import { errorText, invoke, type BatchItemVersion } from '../../ipc';
import { revealItemInDir } from '../../helpers/shell-requests';
import {
  applyOfficialSpecial,
  buildTaskInput,
  fileName,
  newTaskInput,
  normalizeTask,
  showId,
  type Candidate,
  type Task,
} from './model';
import { formatSize, isFromBatch, taskTitle } from './labels';
import { MASK_REMOVED, type ImageChange } from './images';
import { paramsFromCandidate } from './candidates';
import { isRunning, logEntry, type LogType, type Store } from './state';

export interface ActionDeps {
  store: Store;
  ask: (text: string) => Promise<boolean>;
  primaryBackend: () => string;
}

const status = (d: ActionDeps, text: string) => d.store.dispatch({ type: 'status', text });
const log = (d: ActionDeps, taskId: string, text: string, type: LogType = 'info') =>
  d.store.dispatch(logEntry(taskId, text, type));
const latest = (d: ActionDeps, id: string) => d.store.getState().tasks.find((t) => t.id === id) ?? null;

export async function loadTasks(d: ActionDeps, focusId?: string | null): Promise<void> {
  d.store.dispatch({ type: 'loading' });
  try {
    const tasks = await invoke('get_single_frame_tasks');
    d.store.dispatch({ type: 'loaded', tasks, focusId });
  } catch (e) {
    d.store.dispatch({ type: 'load-failed', text: errorText(e) });
  }
}

export async function createTask(d: ActionDeps): Promise<void> {
  try {
    const task = await invoke('create_single_frame_task', { input: newTaskInput(d.primaryBackend()) });
    d.store.dispatch({ type: 'upsert', task });
    d.store.dispatch({ type: 'select', id: task.id });
    log(d, task.id, '创建单帧任务', 'success');
    status(d, '已创建单帧任务');
  } catch (e) {
    status(d, errorText(e));
  }
}

/** A canvas result continued here as a new draft. */
export async function importImage(d: ActionDeps, path: string): Promise<void> {
  if (!path) return;
  const remote = path.startsWith('http://') || path.startsWith('https://');
  try {
    const task = await invoke('create_single_frame_task', {
      input: {
        ...newTaskInput(d.primaryBackend()),
        sourceType: 'import',
        currentImagePath: path,
        ...(remote ? { inputImageUrl: path } : { sourceImagePath: path }),
      },
    });
    d.store.dispatch({ type: 'put-first', task });
    d.store.dispatch({ type: 'select', id: task.id });
    status(d, '已从画布建立单帧草稿');
  } catch (e) {
    status(d, errorText(e));
  }
}

/** Saves the page copy; the stored record as answered. A failure goes to the caller. */
export async function saveTaskParams(d: ActionDeps, task: Task, quiet: boolean): Promise<Task> {
  const input = buildTaskInput(normalizeTask(applyOfficialSpecial(task)));
  log(d, task.id, '保存任务参数');
  const saved = await invoke('update_single_frame_task', { input });
  d.store.dispatch({ type: 'upsert', task: saved });
  log(d, task.id, '任务参数已保存', 'success');
  if (!quiet) status(d, '任务参数已保存');
  return saved;
}

export async function saveButton(d: ActionDeps, task: Task): Promise<void> {
  try {
    await saveTaskParams(d, task, false);
  } catch (e) {
    status(d, errorText(e));
  }
}

export async function deleteTask(d: ActionDeps, task: Task): Promise<void> {
  if (isRunning(d.store.getState(), task.id)) {
    status(d, '生成中的单帧任务不能删除，请等待完成后再删除');
    return;
  }
  const title = taskTitle(task);
  if (!(await d.ask(`确定删除单帧任务「${title}」吗？候选文件会保留在暂存目录中。`))) return;
  try {
    await invoke('delete_single_frame_task', { id: task.id });
    d.store.dispatch({ type: 'removed', id: task.id });
    status(d, `已删除单帧任务：${title}`);
  } catch (e) {
    status(d, errorText(e));
  }
}

export function patchTask(d: ActionDeps, taskId: string, changes: Partial<Task>): void {
  d.store.dispatch({ type: 'patch', taskId, changes });
}

export function applyImageChange(d: ActionDeps, task: Task, change: ImageChange | null): void {
  if (!change) return;
  if (Object.keys(change.changes).length) patchTask(d, task.id, change.changes);
  if (change.log) log(d, task.id, change.log.text, change.log.type);
  if (change.status) status(d, change.status);
}

const PICKER_MISSING = '图片选择功能仅在桌面端可用';

export async function pickImage(): Promise<string | null | undefined> {
  try {
    return await invoke('select_image_file');
  } catch {
    return undefined;
  }
}

export async function pickImages(): Promise<string[] | undefined> {
  try {
    return await invoke('select_image_files');
  } catch {
    return undefined;
  }
}

export { PICKER_MISSING };

export function removeMask(d: ActionDeps, task: Task): void {
  patchTask(d, task.id, MASK_REMOVED);
  log(d, task.id, '移除局部修改蒙版', 'warning');
}

// ---- Candidates ----

export function goBackToCandidate(d: ActionDeps, task: Task, candidate: Candidate, canGoBack: boolean): void {
  if (!canGoBack) {
    status(d, '候选图生成完成后才能回到参数');
    return;
  }
  patchTask(d, task.id, paramsFromCandidate(task, candidate));
  log(d, task.id, `已回到候选图参数：${fileName(candidate.path)}`);
  status(d, '已回到这张候选图的生成参数，可继续调整并生成');
}

export function goBackToCard(d: ActionDeps, task: Task, asCandidate: Candidate): void {
  patchTask(d, task.id, paramsFromCandidate(task, asCandidate));
  log(d, task.id, `已回到生成中卡片参数：${showId(asCandidate.id)}`);
  status(d, '已回到这张生成中卡片的参数，可继续调整并生成');
}

export async function reveal(d: ActionDeps, path: string): Promise<void> {
  try {
    await revealItemInDir(path);
  } catch (e) {
    status(d, errorText(e));
  }
}

export async function loadVersions(d: ActionDeps, task: Task | null): Promise<void> {
  if (!task || !isFromBatch(task) || !task.sourceBatchRunId || !task.sourceBatchItemId) {
    d.store.dispatch({ type: 'versions', versions: [] });
    return;
  }
  try {
    const versions = await invoke('get_batch_item_versions', {
      batchRunId: task.sourceBatchRunId,
      batchItemId: task.sourceBatchItemId,
      taskId: null,
    });
    // An answer for a task no longer selected is not shown.
    const selected = d.store.getState().selectedId;
    if (selected === null || selected === task.id) d.store.dispatch({ type: 'versions', versions });
  } catch {
    d.store.dispatch({ type: 'versions', versions: [] });
  }
}

export async function confirmCandidate(d: ActionDeps, task: Task, candidate: Candidate): Promise<void> {
  if (!isFromBatch(task)) {
    status(d, '只有来自澜影的任务可以确认替换澜影结果');
    return;
  }
  if (candidate.status !== 'generated') {
    status(d, '只有待确认候选可以写回澜影');
    return;
  }
  if (!(await d.ask('确认用这张候选图替换澜影结果吗？原澜影输出会先备份到版本目录。'))) return;
  log(d, task.id, `确认候选并写回澜影：${fileName(candidate.path)}`);
  try {
    const reply = await invoke('confirm_single_frame_candidate', { taskId: task.id, candidateId: candidate.id });
    d.store.dispatch({ type: 'upsert', task: reply.task });
    if (reply.version) d.store.dispatch({ type: 'version-first', version: reply.version });
    await loadVersions(d, normalizeTask(reply.task));
    log(d, task.id, '候选图已写回澜影结果', 'success');
    status(d, '已确认候选并替换澜影结果');
  } catch (e) {
    log(d, task.id, `确认替换失败：${errorText(e)}`, 'error');
    status(d, errorText(e));
  }
}

export async function discardCandidate(d: ActionDeps, task: Task, candidate: Candidate): Promise<void> {
  if (candidate.status === 'confirmed') {
    status(d, '已确认候选不能丢弃');
    return;
  }
  try {
    const reply = await invoke('discard_single_frame_candidate', { taskId: task.id, candidateId: candidate.id });
    d.store.dispatch({ type: 'upsert', task: reply });
    if (d.store.getState().viewerPath === candidate.path) d.store.dispatch({ type: 'viewer', path: null });
    log(d, task.id, `候选图已丢弃：${fileName(candidate.path)}`, 'warning');
    status(d, '候选图已标记为丢弃，文件会在暂存清理时处理');
  } catch (e) {
    status(d, errorText(e));
  }
}

export async function restoreVersion(d: ActionDeps, version: BatchItemVersion): Promise<void> {
  const noted = latest(d, version.singleFrameTaskId);
  if (!(await d.ask('确认回滚到这个澜影版本吗？当前输出会先备份。'))) return;
  try {
    const reply = await invoke('restore_batch_item_version', { versionId: version.id });
    d.store.dispatch({ type: 'upsert', task: reply.task });
    await loadVersions(d, normalizeTask(reply.task));
    log(d, reply.task.id, `澜影结果已回滚到版本：${showId(version.id)}`, 'warning');
    status(d, '已回滚澜影结果');
  } catch (e) {
    if (noted) log(d, noted.id, `回滚失败：${errorText(e)}`, 'error');
    status(d, errorText(e));
  }
}

export async function cleanupStaging(d: ActionDeps): Promise<void> {
  try {
    const usage = await invoke('list_staging_usage');
    if (!usage.reclaimableFileCount) {
      status(
        d,
        `暂无可清理暂存；候选 ${usage.fileCount} 个，占用 ${formatSize(usage.bytes)}，版本备份 ${usage.versionFileCount} 个。`,
      );
      return;
    }
    const question =
      `可清理 ${usage.reclaimableFileCount} 个暂存文件，约 ${formatSize(usage.reclaimableBytes)}。\n\n` +
      '只会清理已丢弃候选和 7 天以上未确认候选，不会删除已确认候选或版本备份。继续吗？';
    if (!(await d.ask(question))) return;
    const result = await invoke('cleanup_staging', { request: { scope: 'all', olderThanDays: 7, dryRun: false } });
    status(d, `已清理 ${result.deletedFileCount} 个暂存文件，释放 ${formatSize(result.deletedBytes)}`);
    await loadTasks(d, d.store.getState().selectedId);
  } catch (e) {
    status(d, errorText(e));
  }
}

/** Saves the task first, so that the core holds the main image the mask was drawn over. */
export async function saveMask(d: ActionDeps, taskId: string, maskDataUrl: string | null): Promise<boolean> {
  if (!maskDataUrl) {
    status(d, '请先在图片上标记需要局部修改的区域');
    return false;
  }
  const task = latest(d, taskId);
  if (!task) {
    status(d, '单帧任务不存在');
    return false;
  }
  log(d, taskId, '保存局部修改蒙版');
  try {
    const saved = await saveTaskParams(d, task, true);
    const reply = await invoke('save_single_frame_mask', { taskId: saved.id, maskDataUrl });
    d.store.dispatch({ type: 'upsert', task: reply });
    log(d, taskId, '局部修改蒙版已保存', 'success');
    status(d, '局部修改区域已保存');
    return true;
  } catch (e) {
    status(d, errorText(e));
    return false;
  }
}
