import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VideoEngine, VideoRuntime, realClock, type VideoInvoke, type VideoServer } from './engine';
import { DEFAULT_SETTINGS, type VideoBatch, type VideoCard, type VideoSettings } from './model';
import { VideoWorkspaceStore } from './workspace-store';

type Reply = Record<string, unknown> | Error;

class FakeServer implements VideoServer {
  created: unknown[] = [];
  reads: { taskId: string; at: number }[] = [];
  uploads: string[] = [];
  /** Per task id, the replies of its status reads in turn; the last one repeats. */
  script = new Map<string, Reply[]>();
  createReplies: (Reply | Promise<Reply>)[] = [];
  private next = 0;

  uploadMedia(file: Blob & { name?: string }) {
    this.uploads.push(file.name ?? '');
    return Promise.resolve({ assetId: `asset-${this.uploads.length}`, url: `https://cdn/${file.name}` });
  }

  async createGenerateTask(body: unknown) {
    this.created.push(body);
    const scripted = this.createReplies.shift();
    const reply = scripted ? await scripted : { task_id: `task-${++this.next}`, status: 'queued', credits_cost: 12 };
    if (reply instanceof Error) throw reply;
    return reply;
  }

  getGenerateTask(taskId: string) {
    this.reads.push({ taskId, at: Date.now() });
    const list = this.script.get(taskId) ?? [{ status: 'running' }];
    const reply = list.length > 1 ? list.shift()! : list[0];
    return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
  }
}

function memoryStorage() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

function card(over: Partial<VideoCard> = {}): VideoCard {
  return {
    id: 'c1',
    name: '',
    prompt: '一只猫 @image1',
    model: 'sd2-720p-fast',
    ratio: '16:9',
    duration: 4,
    enableSound: false,
    videoMode: 'auto',
    references: [],
    status: 'draft',
    serverTaskId: null,
    errorMessage: null,
    creditsCost: null,
    outputTarget: null,
    savedVersions: [],
    lastSavedResultUrl: null,
    saveError: null,
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    ...over,
  };
}

interface Setup {
  cards?: VideoCard[];
  settings?: Partial<VideoSettings>;
  runtime?: VideoRuntime;
  storage?: ReturnType<typeof memoryStorage>;
  store?: VideoWorkspaceStore;
  server?: FakeServer;
  download?: (url: string, output: string) => Promise<string>;
}

function setup(options: Setup = {}) {
  const storage = options.storage ?? memoryStorage();
  const store = options.store ?? new VideoWorkspaceStore(storage);
  if (options.cards) {
    const batch: VideoBatch = {
      id: 'b1',
      name: 'b',
      cards: options.cards,
      references: [],
      createdAt: 'x',
      updatedAt: 'x',
    };
    store.update(() => [batch]);
  }
  const server = options.server ?? new FakeServer();
  const settings: VideoSettings = { ...DEFAULT_SETTINGS, requestInterval: 0, ...options.settings };
  const logs: { text: string; type: string }[] = [];
  const downloads: { url: string; output: string }[] = [];
  let version = 0;
  const download =
    options.download ??
    ((_url: string, output: string) => Promise.resolve(output.replace(/\.mp4$/, `_v0${++version}.mp4`)));
  const invoke = ((cmd: string, args: Record<string, string>) => {
    if (cmd === 'image_data_url') return Promise.resolve('data:image/png;base64,iVBORw0KGgo=');
    downloads.push({ url: args.url, output: args.output });
    return download(args.url, args.output);
  }) as VideoInvoke;
  const balance = vi.fn();
  const runtime = options.runtime ?? new VideoRuntime();
  const engine = new VideoEngine({
    cards: store,
    server,
    invoke,
    clock: realClock,
    runtime,
    settings: () => settings,
    log: (text, type) => logs.push({ text, type }),
    onBalanceChanged: balance,
  });
  const unsubscribe = store.subscribe(() => engine.saveCompleted());
  const get = (id = 'c1') => store.getCard('b1', id)!;
  const enqueue = (id = 'c1') => engine.enqueue('b1', get(id));
  return { store, storage, server, settings, logs, downloads, balance, runtime, engine, get, enqueue, unsubscribe };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe('one card from creation to a saved version', () => {
  it('sends the task body in its key order, reads the status 5 s apart, and saves the result once', async () => {
    const t = setup({ cards: [card({ outputTarget: '/out/clip.mp4' })] });
    t.server.script.set('task-1', [{ status: 'running' }, { status: 'completed', result_url: 'https://r/1.mp4' }]);
    expect(t.enqueue()).toBeNull();
    await tick(0);
    expect(t.server.created).toHaveLength(1);
    expect(Object.keys(t.server.created[0] as object)).toEqual([
      'prompt',
      'aspect_ratio',
      'backend',
      'model',
      'duration',
      'enable_sound',
      'video_mode',
      'input_asset_ids',
      'audio_asset_ids',
      'execute',
      'background',
    ]);
    expect(t.server.created[0]).toMatchObject({ backend: 'seedance2', video_mode: 'text2video', execute: true });
    expect(t.get()).toMatchObject({ status: 'queued', serverTaskId: 'task-1', creditsCost: 12 });
    await tick(10_000);
    expect(t.server.reads.map((r) => r.at - 1_000_000)).toEqual([5000, 10_000]);
    expect(t.get()).toMatchObject({
      status: 'completed',
      resultUrl: 'https://r/1.mp4',
      savedVersions: ['/out/clip_v01.mp4'],
      lastSavedResultUrl: 'https://r/1.mp4',
    });
    expect(t.downloads).toEqual([{ url: 'https://r/1.mp4', output: '/out/clip.mp4' }]);
    expect(t.engine.isBusy('c1')).toBe(false);
    // Later changes of the workspace save nothing more.
    t.store.updateCard('b1', 'c1', () => ({ name: 'x' }));
    await tick(0);
    expect(t.downloads).toHaveLength(1);
    // Generating again clears the saved address, and the new result becomes the next version.
    t.server.script.set('task-2', [{ status: 'completed', result_url: 'https://r/2.mp4' }]);
    t.enqueue();
    await tick(5000);
    expect(t.get().savedVersions).toEqual(['/out/clip_v01.mp4', '/out/clip_v02.mp4']);
  });

  it('uploads a local material once, stores its asset id on the card, and a second card reuses the upload', async () => {
    const ref = { assetId: '', kind: 'image' as const, url: '', localPath: '/in/a.png', name: 'a.png', alias: '@image1', createdAt: 'x' };
    const t = setup({ cards: [card({ references: [ref] }), card({ id: 'c2', references: [ref] })] });
    t.server.script.set('task-1', [{ status: 'completed', result_url: 'u' }]);
    t.enqueue('c1');
    t.enqueue('c2');
    await tick(0);
    expect(t.server.uploads).toEqual(['a.png']);
    expect(t.get('c1').references[0]).toMatchObject({ assetId: 'asset-1', url: 'https://cdn/a.png' });
    expect(t.server.created[0]).toMatchObject({ video_mode: 'image2video', input_asset_ids: ['asset-1'] });
    expect(t.server.created[1]).toMatchObject({ input_asset_ids: ['asset-1'] });
  });

  it('refuses blocked and blank cards and never queues a card twice', async () => {
    const t = setup({ cards: [card(), card({ id: 'c2', status: 'blocked' }), card({ id: 'c3', prompt: '  ' })] });
    expect(t.enqueue('c2')).toBe('该卡片缺少参考图，请修正 JSONL 的 inputs 路径后重新导入');
    expect(t.enqueue('c3')).toBe('卡片缺少提示词');
    t.enqueue('c1');
    t.engine.enqueue('b1', { ...t.get('c1'), status: 'draft' });
    await tick(0);
    expect(t.server.created).toHaveLength(1);
  });
});

describe('failures', () => {
  const err = (n: number) => Array.from({ length: n }, (_, i) => new Error(`down ${i + 1}`));

  it.each([
    { name: 'five failed reads then success go on', replies: [...err(5), { status: 'completed' }], status: 'completed', error: null },
    { name: 'six failed reads fail the card', replies: err(6), status: 'failed', error: '查询任务状态失败：down 6' },
    { name: 'a failed task with its message', replies: [{ status: 'failed', error_message: '模型繁忙' }], status: 'failed', error: '模型繁忙' },
    { name: 'a refunded task without message', replies: [{ status: 'refunded' }], status: 'failed', error: '视频生成失败' },
  ])('$name', async ({ replies, status, error }) => {
    const t = setup({ cards: [card()] });
    t.server.script.set('task-1', replies as Reply[]);
    t.enqueue();
    await tick(5000 * 7);
    expect(t.get()).toMatchObject({ status, errorMessage: error });
    expect(t.server.created).toHaveLength(1);
  });

  it('persistent mode retries after 10, 20, 30 and 30 s with a new task each time, and stops at 积分不足', async () => {
    const t = setup({ cards: [card()], settings: { persistMode: true } });
    t.server.createReplies = [new Error('busy'), new Error('busy'), new Error('busy'), new Error('busy'), new Error('积分不足')];
    const times: number[] = [];
    const create = t.server.createGenerateTask.bind(t.server);
    t.server.createGenerateTask = (body) => {
      times.push(Date.now() - 1_000_000);
      return create(body);
    };
    t.enqueue();
    await tick(0);
    expect(t.get()).toMatchObject({ status: 'queued', errorMessage: 'busy（死磕重试中，10s 后第 2 次尝试）' });
    await tick(200_000);
    expect(times).toEqual([0, 10_000, 30_000, 60_000, 90_000]);
    expect(t.get()).toMatchObject({ status: 'failed', errorMessage: '积分不足' });
    expect(t.logs.filter((l) => l.type === 'warning').map((l) => l.text)[3]).toBe('死磕重试：一只猫 @image1 30s 后第 5 次尝试');
  });

  it('first and last frames with one image fail at once, also in persistent mode', async () => {
    const image = { assetId: 'a', kind: 'image' as const, url: 'u', name: 'a', alias: '@image1', createdAt: 'x' };
    const t = setup({ cards: [card({ videoMode: 'frames2video', references: [image] })], settings: { persistMode: true } });
    t.enqueue();
    await tick(0);
    expect(t.get()).toMatchObject({ status: 'failed', errorMessage: '首尾帧模式需要至少 2 张参考图（取上传的前 2 张作首帧/尾帧）' });
    expect(t.server.created).toHaveLength(0);
  });
});

describe('cards that go away', () => {
  it('a card deleted with its batch while it runs is polled no further and frees its slot', async () => {
    const t = setup({ cards: [card(), card({ id: 'c2' })], settings: { concurrency: 1 } });
    t.enqueue('c1');
    t.enqueue('c2');
    await tick(5000);
    expect(t.server.reads).toHaveLength(1);
    t.store.update((batches) => batches.map((b) => ({ ...b, cards: b.cards.filter((c) => c.id !== 'c1') })));
    await tick(5000);
    expect(t.server.created).toHaveLength(2);
    await tick(20_000);
    expect(new Set(t.server.reads.slice(1).map((r) => r.taskId))).toEqual(new Set(['task-2']));
    expect(t.engine.isActive('c1')).toBe(false);
  });
});

describe('queue and request slot', () => {
  it('runs as many cards as the concurrency allows, and a raised setting starts one more at once', async () => {
    const cards = [1, 2, 3, 4, 5].map((n) => card({ id: `c${n}` }));
    const t = setup({ cards, settings: { concurrency: 2 } });
    for (const c of cards) t.enqueue(c.id);
    await tick(0);
    expect(t.server.created).toHaveLength(2);
    t.settings.concurrency = 3;
    t.engine.pump();
    await tick(0);
    expect(t.server.created).toHaveLength(3);
    t.server.script.set('task-1', [{ status: 'completed' }]);
    await tick(5000);
    expect(t.server.created).toHaveLength(4);
  });

  it.each([
    { interval: 2, starts: [0, 2000, 4000] },
    { interval: 0, starts: [0, 0, 0] },
  ])('request interval $interval s spaces the starts at $starts', async ({ interval, starts }) => {
    const cards = [1, 2, 3].map((n) => card({ id: `c${n}` }));
    const t = setup({ cards, settings: { requestInterval: interval } });
    const times: number[] = [];
    const create = t.server.createGenerateTask.bind(t.server);
    t.server.createGenerateTask = (body) => {
      times.push(Date.now() - 1_000_000);
      return create(body);
    };
    for (const c of cards) t.enqueue(c.id);
    await tick(4000);
    expect(times).toEqual(starts);
  });
});

describe('pick-up at mount', () => {
  it('follows stored tasks without creating any, and puts queued cards without a task back to draft', async () => {
    const t = setup({
      cards: [
        card({ id: 'c1', status: 'running', serverTaskId: 'old-1', outputTarget: '/o/a.mp4' }),
        card({ id: 'c2', status: 'queued', serverTaskId: null }),
        card({ id: 'c3', status: 'queued', serverTaskId: 'old-3' }),
      ],
    });
    t.server.script.set('old-1', [{ status: 'completed', result_url: 'https://r/a.mp4' }]);
    t.server.script.set('old-3', [{ status: 'failed', error_message: '违规' }]);
    await t.engine.resumeAll();
    expect(t.get('c2')).toMatchObject({ status: 'draft', errorMessage: null });
    expect(t.engine.isBusy('c1')).toBe(true);
    await tick(5000);
    expect(t.server.created).toHaveLength(0);
    expect(t.get('c1')).toMatchObject({ status: 'completed', savedVersions: ['/o/a_v01.mp4'] });
    expect(t.get('c3')).toMatchObject({ status: 'failed', errorMessage: '违规' });
    expect(t.logs.map((l) => l.text)).toEqual(
      expect.arrayContaining(['已恢复 2 个进行中的视频任务，正在重新连接服务端…', '1 个未提交成功的视频任务已回退为草稿，可重新生成']),
    );
  });

  it('after a log-out and a new mount, the same task is read again and its result saved once', async () => {
    const storage = memoryStorage();
    const runtime = new VideoRuntime();
    const first = setup({ cards: [card({ outputTarget: '/o/a.mp4' })], storage, runtime });
    first.enqueue();
    await tick(0);
    first.engine.dispose();
    first.unsubscribe();
    // A reload reads the same storage; a log-out keeps the page's store and runtime.
    const second = setup({ store: first.store, runtime, server: first.server, storage });
    await second.engine.resumeAll();
    first.server.script.set('task-1', [{ status: 'completed', result_url: 'https://r/a.mp4' }]);
    await tick(10_000);
    expect(first.server.created).toHaveLength(1);
    expect(new Set(first.server.reads.map((r) => r.taskId))).toEqual(new Set(['task-1']));
    expect(second.get()).toMatchObject({ status: 'completed', savedVersions: ['/o/a_v01.mp4'] });
    expect(second.downloads).toHaveLength(1);
    expect(JSON.parse(storage.map.get('marlix.videoWorkspace.v1')!)[0].cards[0].serverTaskId).toBe('task-1');
  });

  it('a creation still unanswered at the unmount is neither sent again nor dropped to draft; the next mount follows it', async () => {
    const runtime = new VideoRuntime();
    const first = setup({ cards: [card()], runtime });
    let answer: (r: Reply) => void = () => undefined;
    first.server.createReplies = [new Promise<Reply>((resolve) => (answer = resolve))];
    first.enqueue();
    await tick(0);
    expect(first.server.created).toHaveLength(1);
    first.engine.dispose();
    const second = setup({ store: first.store, runtime, server: first.server });
    await second.engine.resumeAll();
    expect(second.get().status).toBe('queued');
    answer({ task_id: 'late-1', status: 'running' });
    first.server.script.set('late-1', [{ status: 'completed', result_url: 'u' }]);
    await tick(5000);
    expect(first.server.created).toHaveLength(1);
    expect(second.get()).toMatchObject({ status: 'completed', serverTaskId: 'late-1' });
  });

  it('a card generated again and reloaded before its new task exists comes back as a draft, not with the old task', async () => {
    const runtime = new VideoRuntime();
    const first = setup({
      cards: [card({ status: 'completed', serverTaskId: 'old', resultUrl: 'u1', lastSavedResultUrl: 'u1' })],
      settings: { requestInterval: 10 },
      runtime,
    });
    runtime.nextRequestStart = Date.now() + 10_000;
    first.enqueue();
    await tick(0);
    first.engine.dispose();
    const second = setup({ store: first.store, runtime: new VideoRuntime(), server: first.server });
    await second.engine.resumeAll();
    expect(second.get()).toMatchObject({ status: 'draft', serverTaskId: null });
    await tick(20_000);
    expect(first.server.reads).toHaveLength(0);
    expect(first.server.created).toHaveLength(0);
  });
});

describe('automatic saves', () => {
  it('a failed save keeps the address, is not tried again, and two cards of one output save one after the other', async () => {
    let release: () => void = () => undefined;
    const calls: string[] = [];
    let n = 0;
    const t = setup({
      cards: [card({ id: 'c1', outputTarget: '/o/a.mp4' }), card({ id: 'c2', outputTarget: '/o/a.mp4' }), card({ id: 'c3', outputTarget: '/o/b.mp4' })],
      download: (url) => {
        calls.push(url);
        if (url === 'bad') return Promise.reject(new Error('下载视频失败: HTTP 404 Not Found'));
        const path = `/o/a_v0${++n}.mp4`;
        return n === 1 ? new Promise((resolve) => (release = () => resolve(path))) : Promise.resolve(path);
      },
    });
    t.store.updateCard('b1', 'c1', () => ({ status: 'completed', resultUrl: 'r1' }));
    t.store.updateCard('b1', 'c2', () => ({ status: 'completed', resultUrl: 'r2' }));
    await tick(0);
    expect(calls).toEqual(['r1']);
    release();
    await tick(0);
    expect(calls).toEqual(['r1', 'r2']);
    expect([t.get('c1').savedVersions, t.get('c2').savedVersions]).toEqual([['/o/a_v01.mp4'], ['/o/a_v02.mp4']]);
    t.store.updateCard('b1', 'c3', () => ({ status: 'completed', resultUrl: 'bad' }));
    await tick(0);
    t.store.updateCard('b1', 'c3', () => ({ name: 'changed' }));
    await tick(0);
    expect(calls.filter((u) => u === 'bad')).toHaveLength(1);
    expect(t.get('c3')).toMatchObject({ saveError: '下载视频失败: HTTP 404 Not Found', lastSavedResultUrl: 'bad', resultUrl: 'bad' });
    expect(t.logs.at(-1)).toEqual({ text: '成片保存失败：下载视频失败: HTTP 404 Not Found', type: 'error' });
  });

  it('a completed card without an output is saved once an output is set', async () => {
    const t = setup({ cards: [card({ status: 'completed', resultUrl: 'r' })] });
    t.engine.saveCompleted();
    await tick(0);
    expect(t.downloads).toHaveLength(0);
    t.store.updateCard('b1', 'c1', () => ({ outputTarget: '/o/x.mp4' }));
    await tick(0);
    expect(t.downloads).toEqual([{ url: 'r', output: '/o/x.mp4' }]);
  });
});
