// The two tools of the preview loader: caches of a bounded size keyed by path, and queues that run a few loads at a
// time and fail, when its turn comes, a load that nobody wants any more.

/** The failure of a load dropped because nobody wanted it by its turn. */
export const STALE_MARKER = 'preview_load_stale';

/** A least-recently-set map: setting moves a key to the end, reading does not reorder. */
export class BoundedCache<V> {
  readonly entries = new Map<string, V>();
  constructor(private readonly size: number) {}
  get(key: string): V | undefined {
    return this.entries.get(key);
  }
  set(key: string, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.size) {
      const oldest = this.entries.keys().next().value as string;
      this.entries.delete(oldest);
    }
  }
  dropPath(path: string): void {
    for (const key of Array.from(this.entries.keys())) if (pathOfKey(key) === path) this.entries.delete(key);
  }
  clear(): void {
    this.entries.clear();
  }
}

export interface Job {
  run: () => Promise<void>;
  wanted: () => boolean;
  fail: (error: Error) => void;
}

export class JobQueue {
  private readonly waiting: Job[] = [];
  private running = 0;
  constructor(private readonly limit: number) {}

  push(job: Job): void {
    this.waiting.push(job);
    this.pump();
  }

  private pump(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const job = this.waiting.shift()!;
      if (!job.wanted()) {
        job.fail(new Error(STALE_MARKER));
        continue;
      }
      this.running += 1;
      job.run().finally(() => {
        this.running -= 1;
        this.pump();
      });
    }
  }

  /** Fails every job still waiting; running jobs finish. */
  dropWaiting(): void {
    const dropped = this.waiting.splice(0);
    for (const job of dropped) job.fail(new Error(STALE_MARKER));
  }

  get stats() {
    return { running: this.running, waiting: this.waiting.length };
  }
}

/** The path of a cache key: the path, a NUL, then what else tells its entries apart. */
export function pathOfKey(key: string): string {
  return key.slice(0, key.indexOf('\0'));
}
