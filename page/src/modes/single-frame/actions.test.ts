// Operations besides runs against a scripted core: refusals that send nothing, the staging summary, versions,
// confirmation and the mask save's order (the task first, then the mask).
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '../../ipc';
import { cleanupStaging, confirmCandidate, deleteTask, discardCandidate, loadVersions, restoreVersion, saveMask, type ActionDeps } from './actions';
import { createStore, type Store } from './state';
import { makeCandidate, makeTask, scriptedTransport, settle } from './test-fixtures';
import { viewerModel } from './Viewer';

let core: ReturnType<typeof scriptedTransport>;
let store: Store;
let deps: ActionDeps;
let asked: string[];

beforeEach(() => {
  core = scriptedTransport();
  useTransport(core.transport);
  store = createStore();
  asked = [];
  deps = { store, ask: async (text) => (asked.push(text), true), primaryBackend: () => 'xais' };
});
afterEach(() => useTransport(null));

const status = () => store.getState().statusLine;
const batchTask = makeTask({
  sourceType: 'batch_result_rework',
  sourceBatchRunId: 'run-1',
  sourceBatchItemId: 'item-1',
  outputTargetPath: '/out/a.png',
  candidates: [makeCandidate('c1', '2026-12-15 10:00:01')],
});

describe('refusals send nothing', () => {
  it.each([
    { name: 'confirm on a task not from a batch', run: () => confirmCandidate(deps, makeTask(), makeCandidate('c', 'x')), text: '只有来自澜影的任务可以确认替换澜影结果' },
    { name: 'confirm a confirmed candidate', run: () => confirmCandidate(deps, batchTask, makeCandidate('c', 'x', { status: 'confirmed' })), text: '只有待确认候选可以写回澜影' },
    { name: 'discard a confirmed candidate', run: () => discardCandidate(deps, batchTask, makeCandidate('c', 'x', { status: 'confirmed' })), text: '已确认候选不能丢弃' },
    { name: 'an empty mask', run: () => saveMask(deps, batchTask.id, null), text: '请先在图片上标记需要局部修改的区域' },
  ])('$name', async ({ run, text }) => {
    store.dispatch({ type: 'loaded', tasks: [batchTask] });
    await run();
    expect(status()).toBe(text);
    expect(core.calls).toHaveLength(0);
  });

  it('deleting a running task is refused before any question', async () => {
    store.dispatch({ type: 'loaded', tasks: [batchTask] });
    store.dispatch({ type: 'run-started', taskId: batchTask.id, traceId: 't', changes: {}, at: 0 });
    await deleteTask(deps, batchTask);
    expect(status()).toBe('生成中的单帧任务不能删除，请等待完成后再删除');
    expect(asked).toEqual([]);
  });
});

it('nothing reclaimable: the summary, and no cleanup', async () => {
  const done = cleanupStaging(deps);
  await core.until('list_staging_usage', 1);
  core.of('list_staging_usage')[0].answer({
    fileCount: 12,
    bytes: 3.5 * 1024 * 1024,
    reclaimableFileCount: 0,
    reclaimableBytes: 0,
    versionFileCount: 2,
    versionBytes: 10,
  });
  await done;
  expect(status()).toBe('暂无可清理暂存；候选 12 个，占用 3.5 MB，版本备份 2 个。');
  expect(core.of('cleanup_staging')).toHaveLength(0);
});

it('confirming puts the new version first and reads the versions of the batch item again', async () => {
  store.dispatch({ type: 'loaded', tasks: [batchTask] });
  const version = {
    id: 'v-2',
    batchRunId: 'run-1',
    batchItemId: 'item-1',
    singleFrameTaskId: batchTask.id,
    singleFrameCandidateId: 'c1',
    outputTargetPath: '/out/a.png',
    backupPath: '/out/.versions/a_before_rework.png',
    replacementPath: '/s/c1.png',
    createdAt: '2026-12-15 10:01:00',
    restoredAt: null,
  };
  const done = confirmCandidate(deps, batchTask, batchTask.candidates[0]);
  await core.until('confirm_single_frame_candidate', 1);
  core.of('confirm_single_frame_candidate')[0].answer({
    task: { ...batchTask, status: 'confirmed', candidates: [{ ...batchTask.candidates[0], status: 'confirmed' }] },
    batchItem: null,
    version,
  });
  await core.until('get_batch_item_versions', 1);
  expect(core.of('get_batch_item_versions')[0].args).toEqual({ batchRunId: 'run-1', batchItemId: 'item-1', taskId: null });
  expect(store.getState().versions.map((v) => v.id)).toEqual(['v-2']);
  core.of('get_batch_item_versions')[0].answer([version, { ...version, id: 'v-1' }]);
  await done;
  expect(store.getState().versions.map((v) => v.id)).toEqual(['v-2', 'v-1']);
  expect(store.getState().tasks[0].candidates[0].status).toBe('confirmed');
  expect(status()).toBe('已确认候选并替换澜影结果');
  expect(asked).toEqual(['确认用这张候选图替换澜影结果吗？原澜影输出会先备份到版本目录。']);
});

it('a failed restore logs on the task that made the version and shows the text', async () => {
  store.dispatch({ type: 'loaded', tasks: [batchTask] });
  const done = restoreVersion(deps, {
    id: 'v-1',
    batchRunId: 'run-1',
    batchItemId: 'item-1',
    singleFrameTaskId: batchTask.id,
    singleFrameCandidateId: 'c1',
    outputTargetPath: '/out/a.png',
    backupPath: null,
    replacementPath: '/s/c1.png',
    createdAt: null,
    restoredAt: null,
  });
  await core.until('restore_batch_item_version', 1);
  core.of('restore_batch_item_version')[0].fail('该版本没有可回滚的备份文件');
  await done;
  expect(status()).toBe('该版本没有可回滚的备份文件');
  expect(store.getState().log.at(-1)?.text).toMatch(/回滚失败：该版本没有可回滚的备份文件$/);
});

it('versions of a task not from a batch are empty without asking the core', async () => {
  store.dispatch({ type: 'versions', versions: [{ id: 'old' } as never] });
  await loadVersions(deps, makeTask());
  expect(store.getState().versions).toEqual([]);
  expect(core.calls).toHaveLength(0);
});

it('the mask is saved after the task, under the id the save answered', async () => {
  store.dispatch({ type: 'loaded', tasks: [makeTask({ sourceImagePath: '/p/a.png' })] });
  const done = saveMask(deps, 'single-task-1', 'data:image/png;base64,AAAA');
  await core.until('update_single_frame_task', 1);
  expect(core.of('save_single_frame_mask')).toHaveLength(0);
  core.of('update_single_frame_task')[0].answer(makeTask({ sourceImagePath: '/p/a.png' }));
  await core.until('save_single_frame_mask', 1);
  expect(core.of('save_single_frame_mask')[0].args).toEqual({ taskId: 'single-task-1', maskDataUrl: 'data:image/png;base64,AAAA' });
  core.of('save_single_frame_mask')[0].answer(makeTask({ sourceImagePath: '/p/a.png', maskPath: '/d/mask/mask.png' }));
  expect(await done).toBe(true);
  await settle();
  expect(store.getState().tasks[0].maskPath).toBe('/d/mask/mask.png');
  expect(status()).toBe('局部修改区域已保存');
});

describe('the viewer', () => {
  const cand = makeCandidate('c1', 'x', { path: '/s/c1.png' });
  it.each([
    { name: 'main image and no other reference: a comparison', task: makeTask({ sourceImagePath: '/p/a.png', candidates: [cand] }), subtitle: '参考图 / 候选图', base: '/p/a.png' },
    { name: 'one more reference: the candidate alone', task: makeTask({ sourceImagePath: '/p/a.png', references: ['/p/b.png'], candidates: [cand] }), subtitle: '候选图预览', base: null },
    { name: 'no main image', task: makeTask({ candidates: [cand] }), subtitle: '候选图预览', base: null },
  ])('$name', ({ task, subtitle, base }) => {
    expect(viewerModel([task], '/s/c1.png')).toMatchObject({ subtitle, base, candidate: { id: 'c1' } });
  });
});
