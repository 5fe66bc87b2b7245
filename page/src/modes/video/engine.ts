// The video mode's generation machinery, without React: the queue and its concurrency, the spacing of request
// starts, one card's attempt, polling, persistent retries, pick-up of tasks after a mount, and the automatic saves
// (the materials' uploads are in `uploads.ts`, the saves of results in `result-saves.ts`).
// It takes its clock, server client and commands as arguments, so tests drive it with fake timers.
//
// Two kinds of state: what lives for one mount of the mode (the queue, the active and busy sets; every loop ends
// when the mode goes) and what lives for the page (`VideoRuntime`: the upload cache, the request slot, creations
// still waiting for the server's reply, the saves in flight). A log-out unmounts the mode while the server still
// answers; what it answers then must still reach the cards, and the next mount must neither start a second task
// for a card whose creation is in flight nor save a result twice.
import { errorText } from '../../ipc';
import type { CommandArgs, CommandReply } from '../../ipc';
import {
  VIDEO_BACKEND,
  isFatalVideoError,
  isCardRunning,
  modelHasSound,
  serverVideoStatus,
  videoCardTitle,
  type VideoCard,
  type VideoSettings,
} from './model';
import { saveCompletedResults } from './result-saves';
import { ensureUploaded } from './uploads';
import type { CardAccess } from './workspace-store';

export type LogType = 'info' | 'success' | 'warning' | 'error';

export interface VideoClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: VideoClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface VideoServer {
  uploadMedia(file: Blob & { name?: string }, kind?: string): Promise<{ assetId?: string; url?: string }>;
  createGenerateTask(body: unknown): Promise<Record<string, unknown>>;
  getGenerateTask(taskId: string): Promise<Record<string, unknown>>;
}

type EngineCommand = 'image_data_url' | 'download_video_result';
export type VideoInvoke = <K extends EngineCommand>(cmd: K, args: CommandArgs<K>) => Promise<CommandReply<K>>;

/** What outlives one mount of the mode. */
export class VideoRuntime {
  /** Local path → its upload, kept from the moment it starts so that two cards sending one file upload it once. */
  readonly uploads = new Map<string, Promise<{ assetId: string; url: string }>>();
  nextRequestStart = 0;
  /** Cards whose task creation has been sent and not yet answered, with the moment its answer has been applied. */
  readonly creating = new Map<string, Promise<void>>();
  /** Cards whose result is being saved. */
  readonly saving = new Set<string>();
  /** Per output file, the end of the last save queued for it: two saves of one output never overlap. */
  readonly outputChains = new Map<string, Promise<void>>();
}

export interface VideoEngineDeps {
  cards: CardAccess & { allCards(): { batchId: string; card: VideoCard }[] };
  server: VideoServer;
  invoke: VideoInvoke;
  clock: VideoClock;
  runtime: VideoRuntime;
  settings: () => VideoSettings;
  log: (text: string, type: LogType) => void;
  onBalanceChanged: () => void;
  /** Whether a card id is queued or in a job changed; the screen redraws its spinners. */
  onBusyChanged?: () => void;
}

type Outcome = { kind: 'completed' } | { kind: 'aborted' } | { kind: 'failed'; text: string; fatal: boolean };

const POLL_MS = 5000;
const POLL_FAILURES = 6;

function failed(text: string, fatal = isFatalVideoError(text)): Outcome {
  return { kind: 'failed', text, fatal };
}

export class VideoEngine {
  private readonly deps: VideoEngineDeps;
  private mounted = true;
  private running = 0;
  private readonly queue: { batchId: string; cardId: string }[] = [];
  private readonly active = new Set<string>();
  private readonly busySet = new Set<string>();

  constructor(deps: VideoEngineDeps) {
    this.deps = deps;
  }

  /** Every loop of this mount ends at its next step; server tasks run on and the next mount picks them up. */
  dispose(): void {
    this.mounted = false;
    this.queue.length = 0;
  }

  isBusy(cardId: string): boolean {
    return this.busySet.has(cardId);
  }

  isActive(cardId: string): boolean {
    return this.active.has(cardId);
  }

  get runningJobs(): number {
    return this.running;
  }

  private setBusy(cardId: string, busy: boolean): void {
    const had = this.busySet.has(cardId);
    if (busy) this.busySet.add(cardId);
    else this.busySet.delete(cardId);
    if (had !== busy) this.deps.onBusyChanged?.();
  }

  private update(batchId: string, cardId: string, patch: Partial<VideoCard>): void {
    this.deps.cards.updateCard(batchId, cardId, () => patch);
  }

  // ---- Queue ------------------------------------------------------------------------------------------------

  /** Answers the notice when the card is refused; a card already queued or in a job is left alone. */
  enqueue(batchId: string, card: VideoCard): string | null {
    if (card.status === 'blocked') return '该卡片缺少参考图，请修正 JSONL 的 inputs 路径后重新导入';
    if (!card.prompt.trim()) return '卡片缺少提示词';
    if (this.active.has(card.id) || !this.mounted) return null;
    this.active.add(card.id);
    this.deps.onBusyChanged?.();
    this.queue.push({ batchId, cardId: card.id });
    this.update(batchId, card.id, { status: 'queued', errorMessage: null });
    this.pump();
    return null;
  }

  /** Also called when the concurrency setting changes; a lower setting lets running jobs finish. */
  pump(): void {
    while (this.mounted && this.running < this.deps.settings().concurrency && this.queue.length > 0) {
      const entry = this.queue.shift()!;
      this.running += 1;
      void this.runCard(entry.batchId, entry.cardId).finally(() => {
        this.running = Math.max(0, this.running - 1);
        this.pump();
      });
    }
  }

  private async runCard(batchId: string, cardId: string): Promise<void> {
    this.setBusy(cardId, true);
    // The task id of an earlier generation goes too: a pick-up after a reload must never follow an old task
    // (and save its video once more) for a card whose new task was not yet created.
    this.update(batchId, cardId, {
      status: 'queued',
      errorMessage: null,
      resultUrl: undefined,
      lastSavedResultUrl: null,
      saveError: null,
      serverTaskId: null,
    });
    try {
      for (let attempt = 1; ; attempt += 1) {
        if (!this.mounted) return;
        const card = this.deps.cards.getCard(batchId, cardId);
        if (!card) return;
        const outcome = await this.attempt(batchId, card);
        if (outcome.kind === 'aborted') return;
        if (outcome.kind === 'completed') {
          this.deps.onBalanceChanged();
          return;
        }
        if (!this.deps.settings().persistMode || outcome.fatal) {
          this.update(batchId, cardId, { status: 'failed', errorMessage: outcome.text });
          this.deps.onBalanceChanged();
          return;
        }
        const delay = Math.min(attempt * 10_000, 30_000);
        const seconds = Math.round(delay / 1000);
        this.update(batchId, cardId, {
          status: 'queued',
          errorMessage: `${outcome.text}（死磕重试中，${seconds}s 后第 ${attempt + 1} 次尝试）`,
        });
        const title = videoCardTitle(this.deps.cards.getCard(batchId, cardId) ?? card);
        this.deps.log(`死磕重试：${title} ${seconds}s 后第 ${attempt + 1} 次尝试`, 'warning');
        this.deps.onBalanceChanged();
        await this.deps.clock.sleep(delay);
      }
    } finally {
      this.active.delete(cardId);
      this.setBusy(cardId, false);
    }
  }

  // ---- One attempt ------------------------------------------------------------------------------------------

  private async waitRequestSlot(): Promise<void> {
    const interval = Math.max(0, this.deps.settings().requestInterval * 1000);
    if (interval === 0) return;
    const runtime = this.deps.runtime;
    const now = this.deps.clock.now();
    const start = Math.max(now, runtime.nextRequestStart);
    runtime.nextRequestStart = start + interval;
    if (start - now > 0) await this.deps.clock.sleep(start - now);
  }

  private async attempt(batchId: string, card: VideoCard): Promise<Outcome> {
    const cardId = card.id;
    let images = card.references.filter((ref) => ref.kind !== 'audio');
    let audio = card.references.filter((ref) => ref.kind === 'audio');
    if (card.videoMode === 'frames2video') {
      if (images.length < 2) return failed('首尾帧模式需要至少 2 张参考图（取上传的前 2 张作首帧/尾帧）', true);
      images = images.slice(0, 2);
    }
    if (!modelHasSound(card.model)) audio = [];
    let reply: Record<string, unknown>;
    try {
      const upImages = await Promise.all(images.map((ref) => ensureUploaded(this.deps, ref)));
      const upAudio = await Promise.all(audio.map((ref) => ensureUploaded(this.deps, ref)));
      if (!this.mounted) return { kind: 'aborted' };
      const byPath = new Map(
        [...upImages, ...upAudio].filter((ref) => ref.localPath).map((ref) => [ref.localPath!, ref] as const),
      );
      if (byPath.size > 0) {
        this.deps.cards.updateCard(batchId, cardId, (current) => ({
          references: current.references.map((ref) => {
            const up = ref.localPath ? byPath.get(ref.localPath) : undefined;
            return up ? { ...ref, assetId: up.assetId, url: up.url } : ref;
          }),
        }));
      }
      await this.waitRequestSlot();
      if (!this.mounted) return { kind: 'aborted' };
      const body = {
        prompt: card.prompt,
        aspect_ratio: card.ratio,
        backend: VIDEO_BACKEND,
        model: card.model,
        duration: card.duration,
        enable_sound: card.enableSound,
        video_mode: card.videoMode === 'auto' ? (upImages.length > 0 ? 'image2video' : 'text2video') : card.videoMode,
        input_asset_ids: upImages.map((ref) => ref.assetId),
        audio_asset_ids: upAudio.map((ref) => ref.assetId),
        execute: true,
        background: true,
      };
      reply = await this.create(batchId, cardId, body);
    } catch (error) {
      return failed(errorText(error));
    }
    const status = serverVideoStatus(reply.status);
    if (status === 'completed') return { kind: 'completed' };
    if (status === 'failed') return failed('视频生成失败');
    return this.poll(batchId, cardId, String(reply.task_id ?? ''));
  }

  /**
   * Sends the creation and applies its reply to the card even when the mode went meanwhile: the task exists and
   * is charged, so its id must be stored for the next mount to pick up.
   */
  private async create(batchId: string, cardId: string, body: unknown): Promise<Record<string, unknown>> {
    const runtime = this.deps.runtime;
    let settle: () => void = () => undefined;
    const settled = new Promise<void>((resolve) => {
      settle = resolve;
    });
    runtime.creating.set(cardId, settled);
    try {
      const reply = await this.deps.server.createGenerateTask(body);
      const taskId = reply.task_id === undefined || reply.task_id === null ? '' : String(reply.task_id);
      const resultUrl = typeof reply.result_url === 'string' && reply.result_url ? reply.result_url : undefined;
      const cost = typeof reply.credits_cost === 'number' ? reply.credits_cost : null;
      const status = serverVideoStatus(reply.status);
      this.update(batchId, cardId, {
        status,
        serverTaskId: taskId || null,
        creditsCost: cost,
        resultUrl,
        ...(status === 'completed' ? { errorMessage: null } : {}),
      });
      const prompt = this.deps.cards.getCard(batchId, cardId)?.prompt ?? '';
      this.deps.log(`已提交视频卡片：${prompt.slice(0, 24) || cardId}`, 'success');
      this.deps.onBalanceChanged();
      return reply;
    } finally {
      if (runtime.creating.get(cardId) === settled) runtime.creating.delete(cardId);
      settle();
    }
  }

  private async poll(batchId: string, cardId: string, taskId: string): Promise<Outcome> {
    let failures = 0;
    for (;;) {
      if (!this.mounted) return { kind: 'aborted' };
      await this.deps.clock.sleep(POLL_MS);
      // A card deleted with its batch is followed no further: there is no overall limit to end its loop otherwise.
      if (!this.mounted || !this.deps.cards.getCard(batchId, cardId)) return { kind: 'aborted' };
      let reply: Record<string, unknown>;
      try {
        reply = await this.deps.server.getGenerateTask(taskId);
      } catch (error) {
        failures += 1;
        if (failures >= POLL_FAILURES) return failed(`查询任务状态失败：${errorText(error)}`);
        continue;
      }
      failures = 0;
      const status = serverVideoStatus(reply.status);
      const resultUrl = typeof reply.result_url === 'string' && reply.result_url ? reply.result_url : undefined;
      if (status === 'completed') {
        this.update(batchId, cardId, { status: 'completed', resultUrl, errorMessage: null });
        return { kind: 'completed' };
      }
      if (status === 'failed') {
        const message = typeof reply.error_message === 'string' && reply.error_message ? reply.error_message : '';
        return failed(message || '视频生成失败');
      }
      this.update(batchId, cardId, { status, resultUrl });
    }
  }

  // ---- Pick-up at mount -------------------------------------------------------------------------------------

  /**
   * Runs at every mount, not once per page life: a log-out ends every loop, and the cards it left running must be
   * followed again after the next log-in.
   */
  async resumeAll(): Promise<void> {
    const resumed: { batchId: string; card: VideoCard }[] = [];
    const waiting: { batchId: string; cardId: string; creation: Promise<void> }[] = [];
    let drafts = 0;
    for (const { batchId, card } of this.deps.cards.allCards()) {
      if (!isCardRunning(card.status) || this.active.has(card.id)) continue;
      const creation = this.deps.runtime.creating.get(card.id);
      if (card.serverTaskId?.trim()) resumed.push({ batchId, card });
      else if (creation) waiting.push({ batchId, cardId: card.id, creation });
      else {
        drafts += 1;
        this.update(batchId, card.id, { status: 'draft', errorMessage: null });
      }
    }
    if (resumed.length + waiting.length > 0)
      this.deps.log(`已恢复 ${resumed.length + waiting.length} 个进行中的视频任务，正在重新连接服务端…`, 'info');
    if (drafts > 0) this.deps.log(`${drafts} 个未提交成功的视频任务已回退为草稿，可重新生成`, 'warning');
    for (const { batchId, card } of resumed) void this.resume(batchId, card.id, card.serverTaskId!.trim());
    // A creation sent before the last unmount still answers; until it does, the card is neither a draft (its task
    // may exist and be charged) nor sent again.
    for (const { batchId, cardId, creation } of waiting) {
      this.active.add(cardId);
      this.setBusy(cardId, true);
      void creation.then(() => {
        this.active.delete(cardId);
        this.setBusy(cardId, false);
        if (!this.mounted) return;
        const card = this.deps.cards.getCard(batchId, cardId);
        if (!card || !isCardRunning(card.status)) return;
        const taskId = card.serverTaskId?.trim();
        if (taskId) void this.resume(batchId, cardId, taskId);
        else this.update(batchId, cardId, { status: 'draft', errorMessage: null });
      });
    }
  }

  private async resume(batchId: string, cardId: string, taskId: string): Promise<void> {
    if (this.active.has(cardId) || !this.mounted) return;
    this.active.add(cardId);
    this.setBusy(cardId, true);
    try {
      this.update(batchId, cardId, { status: 'running', errorMessage: null });
      const outcome = await this.poll(batchId, cardId, taskId);
      if (outcome.kind === 'failed') this.update(batchId, cardId, { status: 'failed', errorMessage: outcome.text });
      if (outcome.kind !== 'aborted') this.deps.onBalanceChanged();
    } finally {
      this.active.delete(cardId);
      this.setBusy(cardId, false);
    }
  }

  /** After every change of the workspace: each new result address of a card with an output is saved once. */
  saveCompleted(): void {
    saveCompletedResults(this.deps);
  }
}
