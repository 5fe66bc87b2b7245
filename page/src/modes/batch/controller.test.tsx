// The batch mode's controller against a transport of the test's own: stored settings read and written back, and a
// run whose reply comes before or after its last item events ending in the same grid, counts and status line.
import { act, useEffect } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  useTransport,
  type BatchItemEvent,
  type BatchItemSummary,
  type BatchRunSummary,
  type EventHandler,
  type Transport,
} from '../../ipc';
import { serverClient } from '../../server/server-client';
import { backendChoices } from '../../tables/backends';
import { SingleFrameProvider } from '../shared/hand-offs';
import { ShellServicesContext, type ShellServices } from '../shared/shell-services';
import type { ShellSettings } from '../../shell/useShellSettings';
import { BatchProvider } from './batch-store';
import { countItems } from './items';
import { SettingsPanel } from './SettingsPanel';
import { TaskList } from './TaskList';
import { useBatchController, type BatchController } from './useBatchController';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

class FakeCore implements Transport {
  readonly kind = 'browser' as const;
  config = new Map<string, string>();
  saves: [string, string][] = [];
  calls: [string, Record<string, unknown> | undefined][] = [];
  rows: BatchItemSummary[] = [];
  runs: BatchRunSummary[] = [];
  failConfigRead = false;
  /** Reads of the stored settings wait for this, when set. */
  configRead: Promise<void> | null = null;
  handlers = new Map<string, Set<EventHandler>>();
  waiting = new Map<string, Deferred>();

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push([cmd, args]);
    switch (cmd) {
      case 'get_config':
        if (this.failConfigRead) return Promise.reject('database is locked');
        return (this.configRead ?? Promise.resolve()).then(() => this.config.get(String(args?.key)) ?? '');
      case 'save_config':
        this.saves.push([String(args?.key), String(args?.value)]);
        return Promise.resolve(null);
      case 'get_batch_runs':
        return Promise.resolve(this.runs);
      case 'recover_interrupted_batch_items':
        return Promise.resolve([]);
      case 'get_batch_items':
        return Promise.resolve(this.rows);
      case 'count_images':
        return Promise.resolve(2);
      case 'start_processing': {
        // The core records the run before its first item.
        const config = args?.config as { batch_run_id: string; input_dir: string; output_dir: string };
        this.runs = [runRow(config.batch_run_id, config.input_dir, config.output_dir)];
      }
        return new Promise((resolve, reject) => this.waiting.set(cmd, { resolve, reject }));
      default:
        return Promise.resolve(null);
    }
  }
  listen(event: string, handler: EventHandler) {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
    return Promise.resolve(async () => void this.handlers.get(event)!.delete(handler));
  }
  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h({ event, payload });
  }
  assetUrl(path: string) {
    return path;
  }
}

function runRow(id: string, inputDir: string, outputDir: string): BatchRunSummary {
  return {
    id,
    inputDir,
    outputDir,
    prompt: 'make it bright',
    officialSpecialId: null,
    officialSpecialName: null,
    backend: 'xais',
    model: 'Nano_Banana_Pro_4K_0',
    aspectRatio: '1:1',
    imageSize: '4K',
    concurrency: 2,
    persistentMode: false,
    totalCount: 2,
    succeededCount: 0,
    failedCount: 0,
    status: 'running',
    createdAt: null,
    completedAt: null,
    reworkedCount: 0,
    creditsCost: 0,
  };
}

function settings(): ShellSettings {
  return {
    choices: backendChoices(),
    defaultInputDir: '',
    defaultOutputDir: '',
    pathPresets: {},
    moveProcessedInputs: true,
    primaryBackend: 'xais',
    backupBackend: '521.VE',
    setFolders: () => undefined,
    setPathPresets: () => undefined,
    setMoveProcessedInputs: () => undefined,
    setBackends: () => undefined,
  };
}

let core: FakeCore;
let root: Root;
let controller: BatchController;
const shell = { refreshCredits: vi.fn(), openRecharge: vi.fn() };

function mount(container: HTMLElement = document.createElement('div'), panels = false) {
  function Probe() {
    const c = useBatchController();
    useEffect(() => {
      controller = c;
    });
    return panels ? (
      <>
        <TaskList controller={c} />
        <SettingsPanel controller={c} onPaths={() => undefined} />
      </>
    ) : null;
  }
  const services: ShellServices = {
    credits: 100,
    ...shell,
    settings: settings(),
    showTaskPanel: true,
    activeMode: 'vorel',
    showMode: () => undefined,
  };
  root = createRoot(container);
  act(() =>
    root.render(
      <ShellServicesContext.Provider value={services}>
        <SingleFrameProvider>
          <BatchProvider>
            <Probe />
          </BatchProvider>
        </SingleFrameProvider>
      </ShellServicesContext.Provider>,
    ),
  );
}

/** Lets the page's promises and frames run until the condition holds (a bounded number of turns, no clock). */
async function until(condition: () => boolean) {
  for (let i = 0; i < 200 && !condition(); i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
  expect(condition()).toBe(true);
}

beforeEach(() => {
  core = new FakeCore();
  useTransport(core);
  vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => setTimeout(() => run(0), 0));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
  vi.spyOn(serverClient, 'quoteGenerateCost').mockRejectedValue(new Error('offline'));
});

afterEach(() => {
  act(() => root?.unmount());
  useTransport(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const storedTask = {
  id: 'vorel-task-1',
  name: 'spring',
  sourceType: 'folder',
  inputDir: '/in/spring',
  outputDir: '/out',
  prompt: 'make it bright',
  selectedOfficialSpecial: '',
  backend: 'xais',
  modelVariant: 'pro',
  aspectRatio: '1:1',
  imageSize: '4K',
  marlixPreviewQuality: 'high',
  marlixPreviewModeration: 'low',
  concurrency: 2,
  persistent: false,
  batchRunId: null,
  status: 'running',
  createdAt: '2026-01-01T00:00:00.000Z',
};

describe('stored settings', () => {
  it('a failed read writes nothing and makes no first task; a read "[]" makes none either', async () => {
    core.failConfigRead = true;
    mount();
    await until(() => controller.state.loaded);
    expect(controller.state.tasks).toEqual([]);
    act(() => root.unmount());
    expect(core.saves).toEqual([]);

    core = new FakeCore();
    useTransport(core);
    core.config.set('vorelTasks', '[]');
    mount();
    await until(() => controller.state.loaded);
    expect(controller.state.tasks).toEqual([]);
  });

  it('garbage in vorelTasks and presets keeps what is stored; a running task comes back as a draft', async () => {
    core.config.set('presets', '{not json');
    core.config.set('vorelTasks', JSON.stringify([storedTask]));
    mount();
    await until(() => controller.state.loaded && controller.state.tasks.length === 1);
    expect(controller.state.tasks[0].status).toBe('draft');
    act(() => root.unmount());
    expect(core.saves.map(([k]) => k)).not.toContain('presets');

    core = new FakeCore();
    useTransport(core);
    core.config.set('vorelTasks', 'garbage');
    mount();
    await until(() => controller.state.loaded);
    expect(controller.state.tasks).toEqual([]);
    act(() => root.unmount());
    expect(core.saves).toEqual([]);
  });

  it('the tasks and the settings take no input until the stored values are read, which would overwrite it', async () => {
    core.config.set('vorelTasks', JSON.stringify([storedTask]));
    let read = () => undefined as void;
    core.configRead = new Promise<void>((resolve) => (read = resolve));
    const container = document.createElement('div');
    mount(container, true);
    const inert = () =>
      ['batch-tasks', 'batch-settings'].map((id) => container.querySelector(`[data-testid=${id}]`)?.hasAttribute('inert'));
    await act(async () => {
      await Promise.resolve();
    });
    expect(inert()).toEqual([true, true]);
    read();
    await until(() => controller.state.loaded);
    expect(inert()).toEqual([false, false]);
    expect(container.textContent).toContain('spring');
  });

  it('an edit still waiting when the mode goes away is written at once', async () => {
    core.config.set('vorelTasks', JSON.stringify([storedTask]));
    mount();
    await until(() => controller.state.loaded && controller.state.selectedTaskId === 'vorel-task-1');
    act(() => controller.setForm({ prompt: 'late edit' }));
    expect(core.saves).toEqual([]);
    act(() => root.unmount());
    expect(core.saves.find(([k]) => k === 'prompt')).toEqual(['prompt', 'late edit']);
    const tasks = JSON.parse(core.saves.find(([k]) => k === 'vorelTasks')![1]);
    expect(tasks[0].prompt).toBe('late edit');
  });
});

describe('a run and the order of its reply and events', () => {
  const event = (over: Partial<BatchItemEvent>): BatchItemEvent => ({
    type: 'item_progress',
    batchRunId: runId(),
    total: 2,
    status: 'generating',
    ...over,
  });
  const runId = () => controller.state.view.runId ?? '';
  const row = (id: string, index: number, status: string): BatchItemSummary => ({
    id,
    batchRunId: runId(),
    index,
    fileName: `${id}.jpg`,
    originalPath: `/in/spring/${id}.jpg`,
    inputImageUrl: null,
    outputPath: status === 'completed' ? `/out/${id}.png` : null,
    currentResultPath: null,
    status,
    reviewStatus: 'unreviewed',
    progressText: null,
    errorMessage: status === 'failed' ? 'HTTP 500' : null,
    retryCount: 0,
    creditsCost: status === 'completed' ? 2 : null,
    createdAt: null,
    startedAt: null,
    completedAt: null,
  });

  async function run(replyFirst: boolean) {
    // The form's keys hold the selected task's settings, as the form keeps them.
    for (const [key, value] of Object.entries({ inputDir: '/in/spring', outputDir: '/out', prompt: 'make it bright', concurrency: '2' })) {
      core.config.set(key, value);
    }
    core.config.set('selectedVorelTaskId', 'vorel-task-1');
    core.config.set('vorelTasks', JSON.stringify([storedTask]));
    mount();
    await until(() => controller.state.loaded && controller.state.selectedTaskId === 'vorel-task-1');
    act(() => controller.start());
    await until(() => core.waiting.has('start_processing'));
    const config = core.calls.find(([c]) => c === 'start_processing')![1]!.config as Record<string, unknown>;
    expect(config).toMatchObject({ input_dir: '/in/spring', output_dir: '/out', concurrency: 2, model: 'Nano_Banana_Pro_4K_0' });
    act(() => {
      core.emit('batch-item-event', event({ type: 'item_started', itemId: 'a', index: 0, fileName: 'a.jpg', status: 'started' }));
      core.emit('batch-item-event', event({ type: 'item_started', itemId: 'b', index: 1, fileName: 'b.jpg', status: 'started' }));
      core.emit('batch-item-event', event({ type: 'item_completed', itemId: 'a', index: 0, fileName: 'a.jpg', status: 'completed', outputPath: '/out/a.png' }));
    });
    await until(() => controller.state.view.items.order.length === 2);
    core.rows = [row('a', 0, 'completed'), row('b', 1, 'failed')];
    // What the store holds once the run is over.
    core.runs = [{ ...core.runs[0], status: 'completed', succeededCount: 1, failedCount: 1 }];
    const lastEvents = () =>
      act(() => {
        core.emit('batch-item-event', event({ type: 'item_progress', itemId: 'b', index: 1, fileName: 'b.jpg', status: 'generating' }));
        core.emit('batch-item-event', event({ type: 'item_failed', itemId: 'b', index: 1, fileName: 'b.jpg', status: 'failed', errorMessage: 'HTTP 500' }));
      });
    if (!replyFirst) lastEvents();
    await act(async () => core.waiting.get('start_processing')!.resolve({ succeeded: 1, failed: 1 }));
    if (replyFirst) {
      // In between, the reply's late "generating" event must not take the card back.
      act(() =>
        core.emit('batch-item-event', event({ type: 'item_progress', itemId: 'b', index: 1, fileName: 'b.jpg', status: 'generating' })),
      );
    }
    await until(() => controller.state.running.length === 0 && core.calls.filter(([c]) => c === 'get_batch_items').length > 0);
    if (replyFirst) lastEvents();
    await until(() => controller.state.view.items.byId.get('b')?.status === 'failed');
    const { view } = controller.state;
    return {
      cards: view.items.order.map((id) => [id, view.items.byId.get(id)!.status]),
      counts: countItems(view.items),
      status: view.statusLine,
      task: controller.state.tasks[0].status,
      log: controller.state.log.map((l) => l.text.replace(/^\[[^\]]*\] /, '')).filter((t) => t.startsWith('处理完成')),
    };
  }

  it('counts the ended run from the batches read after its reply, not from those the view showed before', async () => {
    for (const [key, value] of Object.entries({ inputDir: '/in/spring', outputDir: '/out', prompt: 'make it bright' })) {
      core.config.set(key, value);
    }
    core.config.set('selectedVorelTaskId', 'vorel-task-1');
    core.config.set('vorelTasks', JSON.stringify([{ ...storedTask, status: 'draft' }]));
    mount();
    await until(() => controller.state.loaded && controller.state.selectedTaskId === 'vorel-task-1');
    act(() => controller.start());
    await until(() => core.waiting.has('start_processing'));
    await until(() => controller.state.recent[0]?.status === 'running');
    core.rows = [row('a', 0, 'completed'), row('b', 1, 'completed')];
    core.runs = [{ ...core.runs[0], status: 'completed', succeededCount: 2 }];
    // The reply, the reload of the batches and of the items, all before the store renders again.
    await act(async () => {
      core.waiting.get('start_processing')!.resolve({ succeeded: 2, failed: 0 });
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    await until(() => core.calls.some(([c]) => c === 'get_batch_items') && controller.state.running.length === 0);
    expect(controller.state.view.statusLine).toBe('已完成 2/2');
  });

  it('a start that fails before the core records the run keeps its failure on the status line', async () => {
    core.config.set('inputDir', '/in/spring');
    core.config.set('outputDir', '/out');
    core.config.set('prompt', 'make it bright');
    core.config.set('selectedVorelTaskId', 'vorel-task-1');
    core.config.set('vorelTasks', JSON.stringify([storedTask]));
    mount();
    await until(() => controller.state.loaded && controller.state.selectedTaskId === 'vorel-task-1');
    act(() => controller.start());
    await until(() => core.waiting.has('start_processing'));
    core.runs = [];
    await act(async () => core.waiting.get('start_processing')!.reject('boom at https://gw.example.com/v1/run'));
    await until(() => controller.state.running.length === 0 && core.calls.some(([c]) => c === 'get_batch_items'));
    await act(async () => undefined);
    expect(controller.state.view.statusLine).toBe('出错');
    expect(controller.state.tasks[0].status).toBe('failed');
    expect(controller.state.log.at(-1)?.text).toMatch(/\] 处理失败：boom at \[链接已隐藏\]$/);
  });

  it('gives the same grid, counts and status line either way', async () => {
    const eventsFirst = await run(false);
    act(() => root.unmount());
    core = new FakeCore();
    useTransport(core);
    const replyFirst = await run(true);
    expect(replyFirst).toEqual(eventsFirst);
    expect(eventsFirst).toMatchObject({
      cards: [
        ['a', 'completed'],
        ['b', 'failed'],
      ],
      // The run read back has the last word over the reply's "完成 1/2".
      status: '已完成 1/2',
      task: 'failed',
      log: ['处理完成！成功 1，失败 1'],
    });
    expect(eventsFirst.counts).toMatchObject({ all: 2, completed: 1, failed: 1, active: 0 });
  });
});

describe('selecting tasks and opening the mode', () => {
  it('a task being loaded into the form keeps its own values until the user edits the form', async () => {
    const other = { ...storedTask, id: 'vorel-task-2', name: '澜影任务 2', inputDir: '/in/autumn', backend: '521.VE', status: 'draft' };
    core.config.set('selectedVorelTaskId', 'vorel-task-1');
    core.config.set('vorelTasks', JSON.stringify([storedTask, other]));
    mount();
    await until(() => controller.state.loaded && controller.state.selectedTaskId === 'vorel-task-1');
    act(() => controller.selectTask(controller.state.tasks[1]));
    // The form follows the shell's backend at once; the task neither takes it nor is renamed by it.
    expect(controller.state.form.backend).toBe('xais');
    expect(controller.state.tasks[1]).toMatchObject({ name: '澜影任务 2', backend: '521.VE' });
    await until(() => !controller.state.loadingTask);
    expect(controller.state.tasks[1]).toMatchObject({ name: '澜影任务 2', backend: '521.VE' });
    act(() => controller.setForm({ prompt: 'warmer' }));
    expect(controller.state.tasks[1]).toMatchObject({ name: 'autumn', backend: 'xais', prompt: 'warmer' });
  });

  it('opening the mode views the newest recent batch and reads its items, unless a task without a run is shown', async () => {
    const newest = { ...runRow('vorel-new', '/in/spring', '/out'), status: 'completed', succeededCount: 2 };
    core.runs = [newest, runRow('vorel-old', '/in/old', '/out')];
    core.rows = ['a', 'b'].map((id, index) => ({
      id,
      batchRunId: 'vorel-new',
      index,
      fileName: `${id}.jpg`,
      originalPath: `/in/spring/${id}.jpg`,
      inputImageUrl: null,
      outputPath: `/out/${id}.png`,
      currentResultPath: null,
      status: 'completed',
      reviewStatus: 'unreviewed',
      progressText: null,
      errorMessage: null,
      retryCount: 0,
      creditsCost: 2,
      createdAt: null,
      startedAt: null,
      completedAt: null,
    }));
    mount();
    await until(() => controller.state.view.items.order.length === 2);
    expect(controller.state.view).toMatchObject({ runId: 'vorel-new', statusLine: '已完成 2/2', progress: { current: 2, total: 2 } });
    expect(core.calls.filter(([c]) => c === 'get_batch_items').map(([, a]) => a)).toEqual([{ batchRunId: 'vorel-new' }]);

    // A draft chosen by the user detaches the view: reloading the recent batches leaves it empty.
    await until(() => controller.state.tasks.length === 1);
    act(() => controller.selectTask(controller.state.tasks[0]));
    expect(controller.state.view).toMatchObject({ runId: null, detached: true, statusLine: '就绪' });
    await act(async () => void (await controller.runContext.loadRecentBatches()));
    expect(controller.state.view).toMatchObject({ runId: null, detached: true });
    expect(controller.state.view.items.order).toEqual([]);
  });
});
