import { describe, expect, it } from 'vitest';
import type { BatchRunSummary, SidecarLogEvent } from '../../ipc';
import { itemFromSummary, type BatchItemView } from './items';
import { KeySaver, SAVE_DELAY_MS, type Timers } from './key-saves';
import { processConfig, retryableItems, taskStatusOfRun } from './runs';
import { forceStopQuestion, recoveryMessage, sidecarLine } from './run-controls';
import { sendPayloads } from './send';
import { defaultForm, formToTask, newTaskFromForm, reconcileForm, type BatchTask } from './tasks';

/** Timers the test fires by hand: nothing waits on the clock. */
function manualTimers() {
  let next = 1;
  const due = new Map<number, { at: number; run: () => void }>();
  let now = 0;
  const timers: Timers = {
    set: (run, ms) => {
      const id = next++;
      due.set(id, { at: now + ms, run });
      return id;
    },
    clear: (id) => void due.delete(id as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at <= now) {
        due.delete(id);
        t.run();
      }
    }
  };
  return { timers, advance };
}

describe('per-key saves', () => {
  function saver() {
    const sent: [string, string][] = [];
    const { timers, advance } = manualTimers();
    const s = new KeySaver(async (k, v) => void sent.push([k, v]), timers);
    return { s, sent, advance };
  }

  it('two changes of a key within the delay send one save; keys do not hold each other back', () => {
    const { s, sent, advance } = saver();
    s.baseline({ prompt: '', vorelTasks: '[]' });
    s.offer({ prompt: 'a', vorelTasks: '[]' });
    advance(200);
    s.offer({ prompt: 'ab', vorelTasks: '[1]' });
    advance(SAVE_DELAY_MS - 1);
    expect(sent).toEqual([]);
    advance(1);
    expect(sent).toEqual([
      ['prompt', 'ab'],
      ['vorelTasks', '[1]'],
    ]);
    // Offering the same values again writes nothing.
    s.offer({ prompt: 'ab', vorelTasks: '[1]' });
    advance(SAVE_DELAY_MS);
    expect(sent).toHaveLength(2);
  });

  it('nothing is written for values as loaded; what waits is flushed, not dropped', () => {
    const { s, sent, advance } = saver();
    s.baseline({ inputDir: '/in', outputDir: '/out' });
    s.offer({ inputDir: '/in', outputDir: '/out' });
    advance(SAVE_DELAY_MS);
    expect(sent).toEqual([]);
    s.offer({ inputDir: '/in2', outputDir: '/out' });
    s.flush();
    expect(sent).toEqual([['inputDir', '/in2']]);
    advance(SAVE_DELAY_MS);
    expect(sent).toHaveLength(1);
  });

  it('a failed save is not retried, and a later change saves again', async () => {
    const sent: string[] = [];
    const { timers, advance } = manualTimers();
    let fail = true;
    const s = new KeySaver(async (_k, v) => {
      sent.push(v);
      if (fail) throw new Error('disk');
    }, timers);
    s.offer({ prompt: 'x' });
    advance(SAVE_DELAY_MS);
    await Promise.resolve();
    s.offer({ prompt: 'x' });
    advance(SAVE_DELAY_MS);
    fail = false;
    s.offer({ prompt: 'y' });
    advance(SAVE_DELAY_MS);
    expect(sent).toEqual(['x', 'y']);
  });
});

const task = (over: Partial<BatchTask> = {}): BatchTask =>
  newTaskFromForm({ ...defaultForm('xais'), inputDir: '/in/spring', outputDir: '/out', prompt: 'p' }, 'xais', over);

describe('the form and its task', () => {
  it.each([
    ['澜影任务 3', 'spring'],
    ['澜影任务', 'spring'],
    ['My batch', 'My batch'],
  ])('a task named %j with the input folder set is named %j', (name, expected) => {
    const t = task({ name });
    expect(formToTask(t, { ...defaultForm('xais'), inputDir: 'D:\\shots\\spring' }, false).name).toBe(expected);
  });

  it('a task whose run is in progress keeps its backend', () => {
    const t = task({ backend: '521.VE' });
    expect(formToTask(t, { ...defaultForm('xais'), backend: 'xais' }, true).backend).toBe('521.VE');
    expect(formToTask(t, { ...defaultForm('xais'), backend: 'xais' }, false).backend).toBe('xais');
  });

  it('the pipeline special fixes backend, variant, ratio and size; the shell backend is followed otherwise', () => {
    const form = { ...defaultForm('xais'), selectedOfficialSpecial: 'marlix_apparel_refine_pro', aspectRatio: '16:9' };
    expect(reconcileForm(form, 'xais', undefined, false)).toMatchObject({
      backend: '521.VE',
      modelVariant: 'v2',
      aspectRatio: '1:1',
      imageSize: '4k',
    });
    const plain = reconcileForm(defaultForm('xais'), '521.VE', undefined, false);
    expect(plain).toMatchObject({ backend: '521.VE', imageSize: '4k' });
    expect(reconcileForm(plain, '521.VE', undefined, false)).toBe(plain);
  });
});

describe('run configuration', () => {
  it('a new run sends the resolved settings; a retry sends the chosen items with their next retry count', () => {
    const t = task({ concurrency: 3, persistent: true });
    const config = processConfig({
      task: t,
      runId: 'vorel-1',
      traceId: 'vorel-run-1',
      retryItems: null,
      moveProcessedInputs: true,
      cloudServer: 'http://sim',
      token: null,
    });
    expect(config).toMatchObject({
      backend: 'xais',
      base_url: '',
      api_key: '',
      model: 'Nano_Banana_Pro_4K_0',
      input_dir: '/in/spring',
      input_paths: null,
      input_items: null,
      output_dir: '/out',
      prompt: 'p',
      generation_prompt: 'p',
      quality: null,
      moderation: null,
      official_special_id: null,
      is_refine_mode: false,
      concurrency: 3,
      persistent_mode: true,
      move_processed_inputs: true,
      cloud_server: 'http://sim',
      token: '',
      trace_id: 'vorel-run-1',
      batch_run_id: 'vorel-1',
    });
    const item = { ...card('a', 'failed'), inputImageUrl: 'https://cdn/a.png', retryCount: 1 };
    const retry = processConfig({ ...{ task: t, runId: 'vorel-1', traceId: 't', moveProcessedInputs: false, cloudServer: '', token: 'tok' }, retryItems: [item] });
    expect(retry.input_paths).toEqual(['/in/a.jpg']);
    expect(retry.input_items).toEqual([
      { path: '/in/a.jpg', input_image_url: 'https://cdn/a.png', item_id: 'a', item_index: 0, total_count: 2, retry_count: 2 },
    ]);
  });

  it('a special sends its own prompt as the generation prompt and refine mode', () => {
    const t = task({ selectedOfficialSpecial: 'marlix_apparel_refine', prompt: '' });
    const config = processConfig({ task: t, runId: 'r', traceId: 't', retryItems: null, moveProcessedInputs: true, cloudServer: '', token: '' });
    expect(config.prompt).toBe('');
    expect(config.generation_prompt?.length).toBeGreaterThan(20);
    expect(config.is_refine_mode).toBe(true);
    expect(config.official_special_name).toBe('澜影特调-服装精修');
  });
});

function card(id: string, status: string, over: Partial<BatchItemView> = {}): BatchItemView {
  return {
    ...itemFromSummary(
      {
        id,
        batchRunId: 'run-1',
        index: 0,
        fileName: `${id}.jpg`,
        originalPath: `/in/${id}.jpg`,
        inputImageUrl: null,
        outputPath: status === 'completed' || status === 'confirmed' ? `/out/${id}.png` : null,
        currentResultPath: null,
        status,
        reviewStatus: 'unreviewed',
        progressText: null,
        errorMessage: null,
        retryCount: 0,
        creditsCost: null,
        createdAt: null,
        startedAt: null,
        completedAt: null,
      },
      2,
    ),
    ...over,
  };
}

describe('run texts', () => {
  it.each<[SidecarLogEvent, string, string, boolean]>([
    [{ type: 'progress', index: 2, total: 5, name: 'classes.jpg', status: 'success', message: '' }, '[2/5] classes.jpg ✓', 'success', false],
    [{ type: 'progress', index: 3, total: 5, name: 'b.jpg', status: 'failed', message: 'HTTP 500' }, '[3/5] b.jpg ✗ 正在处理，请稍候...', 'error', false],
    [{ type: 'progress', index: 3, total: 5, name: 'b.jpg', status: 'failed', message: '' }, '[3/5] b.jpg ✗ 处理失败，请导出诊断包联系支持', 'error', false],
    [{ type: 'progress_update', message: '' }, '正在处理，请稍候...', 'progress_update', true],
    [{ type: 'info', message: '打开 classes.jpg' }, '正在处理，请稍候...', 'info', false],
    [{ type: 'warning', message: '余额不多' }, '余额不多', 'warning', false],
  ])('sidecar %j is logged as %j', (event, text, type, replace) => {
    expect(sidecarLine(event)).toMatchObject({ text, logType: type, replace });
  });

  it('the forced stop asks with the in-flight credits; the recovery counts refunds', () => {
    expect(forceStopQuestion(0)).toBe('确定要强制停止处理吗？');
    expect(forceStopQuestion(12)).toBe(
      '当前有正在进行的生图任务。\n强制停止将放弃这些任务，并且已经扣除的约 12 积分将不会退还！\n\n确定要强制停止吗？',
    );
    expect(recoveryMessage(2, 1)).toBe('已恢复 2 个中断的生图任务，退回 1 笔扣费，可重新生成');
    expect(recoveryMessage(3, 0)).toBe('已恢复 3 个中断的生图任务，可重新生成');
  });

  it('retries take cards that are not active and have something to send again', () => {
    const items = [card('a', 'failed'), card('b', 'generating'), card('c', 'completed', { originalPath: '' })];
    expect(retryableItems(items).map((i) => i.id)).toEqual(['a']);
  });
});

describe('sending to single-frame', () => {
  const run: BatchRunSummary = {
    id: 'run-1',
    inputDir: '/in',
    outputDir: '/out',
    prompt: 'run prompt',
    officialSpecialId: null,
    officialSpecialName: null,
    backend: '521.VE',
    model: 'Banana-pro-2k-1-1',
    aspectRatio: '1:1',
    imageSize: '2k',
    concurrency: 2,
    persistentMode: false,
    totalCount: 2,
    succeededCount: 1,
    failedCount: 1,
    status: 'completed',
    createdAt: null,
    completedAt: null,
    reworkedCount: 0,
    creditsCost: 3,
  };

  it('a failed card and a done card give one payload, from the run when it is listed', () => {
    const form = { ...defaultForm('xais'), prompt: 'form prompt' };
    const payloads = sendPayloads([card('a', 'failed'), card('b', 'completed')], 'result', [run], form);
    expect(payloads).toEqual([
      {
        sendMode: 'result',
        batchRunId: 'run-1',
        batchItemId: 'b',
        fileName: 'b.jpg',
        originalPath: '/in/b.jpg',
        currentResultPath: '/out/b.png',
        outputTargetPath: '/out/b.png',
        officialSpecialId: null,
        officialSpecialName: null,
        prompt: 'run prompt',
        backend: '521.VE',
        model: 'Banana-pro-2k-1-1',
        aspectRatio: '1:1',
        imageSize: '2k',
      },
    ]);
    expect(Object.keys(payloads[0])).toEqual([
      'sendMode', 'batchRunId', 'batchItemId', 'fileName', 'originalPath', 'currentResultPath', 'outputTargetPath',
      'officialSpecialId', 'officialSpecialName', 'prompt', 'backend', 'model', 'aspectRatio', 'imageSize',
    ]);
  });

  it('a card of a run no longer listed takes the form; a confirmed card sends its confirmed file', () => {
    const form = { ...defaultForm('xais'), prompt: 'form prompt', imageSize: '2K' };
    const confirmed = card('c', 'confirmed', { currentResultPath: '/out/c-confirmed.png' });
    const [payload] = sendPayloads([confirmed], 'original', [], form);
    expect(payload).toMatchObject({
      sendMode: 'original',
      currentResultPath: '/out/c-confirmed.png',
      outputTargetPath: '/out/c.png',
      backend: 'xais',
      model: 'Nano_Banana_Pro_2K_0',
      imageSize: '2K',
      aspectRatio: '1:1',
      prompt: 'form prompt',
      officialSpecialId: null,
    });
  });
});

describe("a task's status after its run", () => {
  it.each([
    [{ status: 'completed', failedCount: 0 }, 'completed'],
    [{ status: 'completed', failedCount: 1 }, 'failed'],
    [{ status: 'failed', failedCount: 0 }, 'failed'],
    // A stop at 10 of 12 is a stop, whatever its finished items did.
    [{ status: 'cancelled', failedCount: 0 }, 'stopped'],
    [{ status: 'cancelled', failedCount: 2 }, 'stopped'],
    // A retry that mended the only failed item: the run's counts read afresh.
    [{ status: 'reworked', failedCount: 0 }, 'completed'],
    [{ status: 'running', failedCount: 0 }, null],
  ] as const)('%o reads %s', (run, want) => {
    expect(taskStatusOfRun(run)).toBe(want);
  });
});

describe('recovery after a restart', () => {
  async function recover(items: { cloudTaskId: string | null; batchRunId?: string }[], refund: (id: string) => Promise<unknown>) {
    const { recoverInterrupted } = await import('./run-controls');
    const { initialBatchState } = await import('./batch-store');
    const refunds: string[] = [];
    const logs: string[] = [];
    const loads: string[] = [];
    const refreshed: number[] = [];
    const state = { ...initialBatchState(), view: { ...initialBatchState().view, runId: 'run-1' } };
    await recoverInterrupted({
      getState: () => state,
      dispatch: (a) => void (a.type === 'log' && logs.push(a.text)),
      shell: () => ({ credits: 0, primaryBackend: 'xais', moveProcessedInputs: true, refreshCredits: () => refreshed.push(1), openRecharge: () => undefined }),
      server: {
        getServer: () => '',
        getToken: () => '',
        quoteGenerateCost: async () => ({}),
        refundGenerateTask: (id) => {
          refunds.push(id);
          return refund(id);
        },
      },
      invoke: (async () =>
        items.map((item, i) => ({ id: `i${i}`, batchRunId: item.batchRunId ?? 'run-1', cloudTaskId: item.cloudTaskId, creditsCost: 1, fileName: 'a.jpg' }))) as never,
      loadRecentBatches: async () => [],
      loadRunItems: async (id) => void loads.push(id),
      settledRuns: new Set(),
      confirm: async () => true,
    });
    return { refunds, logs, loads, refreshed };
  }

  it('refunds each billed task once, one blank id skipped, and counts the refunds that succeeded', async () => {
    const r = await recover([{ cloudTaskId: ' T1 ' }, { cloudTaskId: '  ' }], async () => null);
    expect(r.refunds).toEqual(['T1']);
    expect(r.logs).toEqual(['已恢复 2 个中断的生图任务，退回 1 笔扣费，可重新生成']);
    expect(r.refreshed).toHaveLength(1);
    expect(r.loads).toEqual(['run-1']);
  });

  it('a failed refund is neither reported nor asked again', async () => {
    const r = await recover([{ cloudTaskId: 'T1', batchRunId: 'other' }, { cloudTaskId: 'T2', batchRunId: 'other' }], async (id) => {
      if (id === 'T1') throw new Error('HTTP 500');
      return null;
    });
    expect(r.refunds).toEqual(['T1', 'T2']);
    expect(r.logs).toEqual(['已恢复 2 个中断的生图任务，退回 1 笔扣费，可重新生成']);
    expect(r.loads).toEqual([]);
  });
});
