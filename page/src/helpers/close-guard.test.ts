// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { addCloseGuard, runCloseGuards } from './close-guard';

describe('close guards', () => {
  afterEach(() => vi.useRealTimers());

  it('waits for every guard, and no longer than the limit for a stuck one', async () => {
    vi.useFakeTimers();
    const done: string[] = [];
    const removeQuick = addCloseGuard(async () => void done.push('saved'));
    const removeStuck = addCloseGuard(() => new Promise(() => {}));
    let closed = false;
    const closing = runCloseGuards(3000).then(() => (closed = true));
    await vi.advanceTimersByTimeAsync(2999);
    expect([done, closed]).toEqual([['saved'], false]);
    await vi.advanceTimersByTimeAsync(1);
    await closing;
    expect(closed).toBe(true);
    removeStuck();
    await runCloseGuards(3000);
    expect(done).toEqual(['saved', 'saved']);
    removeQuick();
    expect(typeof window.__marlixBeforeClose).toBe('function');
  });
});
