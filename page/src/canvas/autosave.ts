// Keeps the core's copy of the document up to date. A change is stored 800 ms after the last one; a failed save
// stays pending and is tried again (an edit is never dropped because the core once refused or the disk was
// full); saves run one at a time in the order asked, so an older copy never lands after a newer one; `flush`
// stores what is pending at once (before a close, an open, a run).
import type { CanvasDocSummary, CanvasDocument } from '../ipc/records';
import { writeCanvasDocument } from './model';

export const AUTOSAVE_DELAY_MS = 800;
const RETRY_LIMIT_MS = 30_000;

export interface SaverDeps {
  save: (json: string) => Promise<CanvasDocSummary>;
  /** A failed automatic save, as its error text. */
  onAutosaveError: (text: string) => void;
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
    else this.cancel();
  }

  private retryDelay(): number {
    this.failures += 1;
    return Math.min(AUTOSAVE_DELAY_MS * 2 ** this.failures, RETRY_LIMIT_MS);
  }

  private cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(delay: number) {
    this.cancel();
    if (this.busy || this.disposed || !this.pending) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const doc = this.latest;
      if (!doc || this.busy || !this.pending) return;
      this.saveNow(doc).catch((e) => this.deps.onAutosaveError(`自动保存失败: ${text(e)}`));
    }, delay);
  }
}
