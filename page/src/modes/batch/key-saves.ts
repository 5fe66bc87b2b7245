// Per-key delayed saves of the form's settings: a change restarts only its own key's timer, so typing into the
// prompt never holds back the tasks. What is still waiting when the mode goes away (a log-out) is sent at once
// rather than dropped, so the last edits survive.

export const SAVE_DELAY_MS = 350;

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class KeySaver {
  private readonly pending = new Map<string, { value: string; timer: unknown }>();
  private readonly saved = new Map<string, string>();
  private readonly save: (key: string, value: string) => Promise<unknown>;
  private readonly timers: Timers;

  constructor(save: (key: string, value: string) => Promise<unknown>, timers: Timers = browserTimers) {
    this.save = save;
    this.timers = timers;
  }

  /** The values as loaded: a key is written only once it differs from them. */
  baseline(values: Record<string, string>): void {
    for (const [key, value] of Object.entries(values)) this.saved.set(key, value);
  }

  /** Schedules every key whose value differs from what was last sent (or is waiting to be). */
  offer(values: Record<string, string>): void {
    for (const [key, value] of Object.entries(values)) {
      const waiting = this.pending.get(key);
      if (waiting ? waiting.value === value : this.saved.get(key) === value) continue;
      if (waiting) this.timers.clear(waiting.timer);
      const timer = this.timers.set(() => this.send(key), SAVE_DELAY_MS);
      this.pending.set(key, { value, timer });
    }
  }

  /** Sends every waiting value now. */
  flush(): void {
    for (const [key, { timer }] of [...this.pending]) {
      this.timers.clear(timer);
      this.send(key);
    }
  }

  private send(key: string): void {
    const waiting = this.pending.get(key);
    if (!waiting) return;
    this.pending.delete(key);
    this.saved.set(key, waiting.value);
    // A failed save is not retried; the next change of the key saves again.
    this.save(key, waiting.value).catch(() => undefined);
  }
}
