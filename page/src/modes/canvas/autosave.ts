// Keeps the core's copy of the document up to date. A change is stored 800 ms after the last one; a failed save
// stays pending and is tried again (an edit is never dropped because the core once refused or the disk was
// full); saves run one at a time in the order asked, so an older copy never lands after a newer one; `flush`
// stores what is pending at once (before a close, an open, a run). While a change waits for its save, the texts
// of its new records are written in idle moments, so that the save itself is short.
import type { CanvasDocSummary, CanvasDocument } from '../../ipc/records';
import { prepareCanvasDocumentText, writeCanvasDocument } from './model';

export const AUTOSAVE_DELAY_MS = 800;
const RETRY_LIMIT_MS = 30_000;

export interface SaverDeps {
  save: (json: string) => Promise<CanvasDocSummary>;
  /** A failed automatic save, as its error text. */
  onAutosaveError: (text: string) => void;
}

/** How long one idle step writes record texts at most, in ms: well inside a frame. */
const PREPARE_STEP_MS = 4;
/** How long one idle step waits for an idle moment at most, in ms. */
const PREPARE_WAIT_MS = 100;

// Whether a step that may run until `end` may go on.
const budget = (end: number) => () => performance.now() < end;

// Runs `work` when the page is idle, handing it whether it may go on; gives back how to cancel it. The browser's
// idle callback where there is one (the step ends with the idle time left or the step's budget),
// else a task of its own.
function whenIdle(work: (more: () => boolean) => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    // A page busy for long (a large change drawn a slice per frame) still gets a short step now and then.
    const handle = requestIdleCallback(
      (deadline) => {
        const idle = deadline.didTimeout ? PREPARE_STEP_MS : Math.max(deadline.timeRemaining(), 1);
        work(budget(performance.now() + Math.min(idle, PREPARE_STEP_MS)));
      },
      { timeout: PREPARE_WAIT_MS },
    );
    return () => cancelIdleCallback(handle);
  }
  const handle = setTimeout(() => work(budget(performance.now() + PREPARE_STEP_MS)), 0);
  return () => clearTimeout(handle);
}

function text(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}

export class CanvasSaver {
  private latest: CanvasDocument | null = null;
  private stored: CanvasDocument | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  private busy = false;
  private failures = 0;
  private disposed = false;
  private cancelPrepare: (() => void) | null = null;

  constructor(private readonly deps: SaverDeps) {}

  /** Whether the latest document is not yet known to be stored. */
  get pending(): boolean {
    return this.latest !== null && this.latest !== this.stored;
  }

  /** The document now on screen. */
  change(doc: CanvasDocument): void {
    this.latest = doc;
    this.failures = 0;
    this.schedule(AUTOSAVE_DELAY_MS);
    this.prepare();
  }

  /** While a node runs nothing is stored automatically; when it ends, what is pending is stored 800 ms later. */
  setBusy(busy: boolean): void {
    this.busy = busy;
    if (busy) this.cancel();
    else this.schedule(AUTOSAVE_DELAY_MS);
  }

  /** The document as the core holds it (read back after a run): nothing to store for it. */
  markStored(doc: CanvasDocument): void {
    this.stored = doc;
    if (this.latest === null) this.latest = doc;
    if (!this.pending) this.cancel();
  }

  /** Whether this very document is the one known to be stored (or one that needs no storing). */
  isStored(doc: CanvasDocument): boolean {
    return doc === this.stored;
  }

  /** Stores the document now, after any save under way; resolves with the core's reply. */
  saveNow(doc: CanvasDocument): Promise<CanvasDocSummary> {
    if (doc === this.latest) this.cancel();
    const json = writeCanvasDocument(doc);
    const run = this.chain.then(() => this.deps.save(json));
    this.chain = run.then(
      () => {
        this.stored = doc;
        if (doc === this.latest) this.failures = 0;
      },
      () => {
        // The edit is still pending: the automatic save tries again.
        if (doc === this.latest) this.schedule(this.retryDelay());
      },
    );
    return run;
  }

  /** Stores what is pending at once; resolves true when nothing is left pending. */
  async flush(): Promise<boolean> {
    this.cancel();
    if (this.pending && this.latest) {
      try {
        await this.saveNow(this.latest);
      } catch {
        return false;
      }
    } else {
      await this.chain;
    }
    return !this.pending;
  }

  /** Resolves once every save asked so far has ended. */
  settled(): Promise<void> {
    return this.chain.then(() => undefined);
  }

  /** A mode off screen for good stores nothing more on its own; mounted again, it goes on. */
  setMounted(mounted: boolean): void {
    this.disposed = !mounted;
    if (mounted) this.schedule(AUTOSAVE_DELAY_MS);
    else {
      this.cancel();
      this.cancelPrepare?.();
      this.cancelPrepare = null;
    }
  }

  private retryDelay(): number {
    this.failures += 1;
    return Math.min(AUTOSAVE_DELAY_MS * 2 ** this.failures, RETRY_LIMIT_MS);
  }

  private cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Writes the pending document's record texts a step at a time while the page is idle. Only a cache is filled:
  // what a save stores and when it goes are the same with or without it.
  private prepare() {
    this.cancelPrepare?.();
    this.cancelPrepare = null;
    const doc = this.latest;
    if (!doc || this.disposed || !this.pending) return;
    const step = (more: () => boolean) => {
      this.cancelPrepare = null;
      if (doc !== this.latest || this.disposed || !this.pending) return;
      if (!prepareCanvasDocumentText(doc, more)) this.cancelPrepare = whenIdle(step);
    };
    this.cancelPrepare = whenIdle(step);
  }

  private schedule(delay: number) {
    this.cancel();
    if (this.busy || this.disposed || !this.pending) return;
    this.timer = setTimeout(() => this.saveWhenWritten(), delay);
  }

  // The automatic save: what the idle steps have not written yet is written a step per task first (a page drawing
  // a large change a slice per frame leaves few idle moments), then the document is stored. Each step goes as the
  // timer, so a newer change, a flush or a busy mode stops it as it stops the timer.
  private saveWhenWritten() {
    this.timer = null;
    const doc = this.latest;
    if (!doc || this.busy || this.disposed || !this.pending) return;
    if (!prepareCanvasDocumentText(doc, budget(performance.now() + PREPARE_STEP_MS))) {
      this.timer = setTimeout(() => this.saveWhenWritten(), 0);
      return;
    }
    this.saveNow(doc).catch((e) => this.deps.onAutosaveError(`自动保存失败: ${text(e)}`));
  }
}
