// The simulator's own time: generation times, task progress, stream pacing and order expiry run on it,
// so a test can speed it up or jump it forward. Faults a scenario names use real milliseconds instead.
import { performance } from 'node:perf_hooks';

export function createClock() {
  let realBase = performance.now();
  let simBase = 0;
  let speed = 1;
  const waits = new Set();

  const now = () => simBase + (performance.now() - realBase) * speed;
  const arm = (w) => {
    clearTimeout(w.timer);
    // Timers may fire a little early against the monotonic clock: re-arm until the target is reached.
    w.timer = setTimeout(() => {
      if (now() < w.target) return arm(w);
      waits.delete(w);
      w.resolve();
    }, Math.max(0, (w.target - now()) / speed));
  };
  const rebase = () => {
    simBase = now();
    realBase = performance.now();
  };

  return {
    now,
    get speed() { return speed; },
    setSpeed(s) {
      if (!(s > 0) || !Number.isFinite(s)) throw new Error('speed must be a positive number');
      rebase();
      speed = s;
      waits.forEach(arm);
    },
    advance(ms) {
      if (!(ms >= 0)) throw new Error('advance_ms must be a non-negative number');
      simBase += ms;
      waits.forEach(arm);
    },
    reset() {
      realBase = performance.now();
      simBase = 0;
      speed = 1;
      waits.forEach(arm);
    },
    // Resolves once the simulated time has moved on by `ms`, or at once when the signal aborts.
    sleep(ms, signal) {
      return new Promise((resolve) => {
        const w = { target: now() + ms, timer: null, resolve };
        const onAbort = () => { clearTimeout(w.timer); waits.delete(w); resolve(); };
        if (signal?.aborted) return resolve();
        signal?.addEventListener('abort', onAbort, { once: true });
        const done = w.resolve;
        w.resolve = () => { signal?.removeEventListener('abort', onAbort); done(); };
        waits.add(w);
        arm(w);
      });
    },
  };
}

export function realSleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const timer = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(); }, ms);
    const onAbort = () => { clearTimeout(timer); resolve(); };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}
