// The mode as drawn, against a scripted core: the list from loading to its tasks, a stored task moved onto the
// shell's backend as soon as it is selected, "生成当前" enabled only with a prompt, and a task that came from a
// batch result with its origin panel and versions.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { useTransport } from '../../ipc';
import { ShellServicesContext, type ShellServices } from '../shared/shell-services';
import { SingleFrameProvider } from '../shared/hand-offs';
import { SingleFrameMode } from './SingleFrameMode';
import { makeTask, scriptedTransport, settle } from './test-fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let core: ReturnType<typeof scriptedTransport>;
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  core = scriptedTransport();
  useTransport(core.transport);
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  const services = {
    credits: 10,
    refreshCredits: vi.fn(),
    openRecharge: vi.fn(),
    settings: { primaryBackend: 'xais' },
    showTaskPanel: true,
    activeMode: 'vorel',
    showMode: vi.fn(),
  } as unknown as ShellServices;
  act(() =>
    root.render(
      <ShellServicesContext.Provider value={services}>
        <SingleFrameProvider>
          <SingleFrameMode />
        </SingleFrameProvider>
      </ShellServicesContext.Provider>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  useTransport(null);
  vi.unstubAllGlobals();
});

const text = () => host.textContent ?? '';
const button = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);

async function answerTasks(tasks: ReturnType<typeof makeTask>[]) {
  await core.until('get_single_frame_tasks', 1);
  await act(async () => {
    core.of('get_single_frame_tasks')[0].answer(tasks);
    await settle();
  });
}

it('shows loading, then the tasks; a stored task follows the shell backend; 生成当前 wants a prompt', async () => {
  expect(text()).toContain('正在加载任务...');
  await answerTasks([makeTask({ prompt: '', backend: '521.VE', model: 'Banana-pro-4k-21-9', aspectRatio: '21:9', imageSize: '4k' })]);
  // Stored on the other backend ("备用"), shown on the shell's ("默认") once selected.
  expect(host.querySelector('[data-testid=sf-task]')?.textContent).toContain('默认 / 21:9');
  expect(button('生成当前')?.disabled).toBe(true);
  const editor = host.querySelector<HTMLTextAreaElement>('textarea[aria-label=Prompt]')!;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    setter.call(editor, '换成夜景');
    editor.dispatchEvent(new Event('input', { bubbles: true }));
  });
  expect(button('生成当前')?.disabled).toBe(false);
  expect(text()).toContain('暂无候选图');
});

it('an empty list says so and offers nothing to save', async () => {
  await answerTasks([]);
  expect(text()).toContain('暂无单帧任务');
  expect(text()).toContain('请选择或新建一个单帧任务');
  expect(button('保存参数')?.disabled).toBe(true);
  expect(button('全部运行')?.disabled).toBe(true);
});

it('a task from a batch result shows its origin and its versions, the first three of four', async () => {
  const task = makeTask({
    sourceType: 'batch_result_rework',
    sourceBatchRunId: 'vorel-run-1',
    sourceBatchItemId: 'vorel-item-1',
    outputTargetPath: '/out/target.png',
    stagingDir: '/out/.staging/result',
  });
  await answerTasks([task]);
  await core.until('get_batch_item_versions', 1);
  const version = (id: string, backupPath: string | null) => ({
    id,
    batchRunId: 'vorel-run-1',
    batchItemId: 'vorel-item-1',
    singleFrameTaskId: task.id,
    singleFrameCandidateId: 'c',
    outputTargetPath: '/out/target.png',
    backupPath,
    replacementPath: '/s/c.png',
    createdAt: '2026-12-15 10:00:00',
    restoredAt: null,
  });
  await act(async () => {
    core.of('get_batch_item_versions')[0].answer([
      version('v4', '/v/b4.png'),
      version('v3', null),
      version('v2', '/v/b2.png'),
      version('v1', '/v/b1.png'),
    ]);
    await settle();
  });
  const origin = host.querySelector('[data-testid=sf-batch-origin]')!;
  expect(origin.textContent).toContain('来自澜影');
  expect(origin.textContent).toContain('结果图');
  expect(origin.textContent).toContain('目标 target.png');
  expect(origin.textContent).toContain('4 条');
  const rows = [...origin.querySelectorAll('[data-testid=sf-version]')];
  expect(rows).toHaveLength(3);
  expect(rows.map((r) => r.querySelector('button')?.disabled)).toEqual([false, true, false]);
  expect(rows[1].querySelector('button')?.title).toBe('该版本没有可回滚备份');
});
