// Work that must reach the core before the window closes (a canvas edit waiting for its automatic save). The
// title bar's close runs the guards first, each bounded, and the window may call `__marlixBeforeClose` for its
// own close for the same purpose.
type Guard = () => Promise<unknown>;

const guards = new Set<Guard>();

export function addCloseGuard(guard: Guard): () => void {
  guards.add(guard);
  return () => guards.delete(guard);
}

/** Runs every guard, waiting at most `limitMs` for them, so a stuck save never keeps the window open. */
export async function runCloseGuards(limitMs = 3000): Promise<void> {
  const all = Promise.allSettled([...guards].map((g) => g()));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, limitMs)));
  await Promise.race([all, limit]);
  clearTimeout(timer);
}

declare global {
  interface Window {
    __marlixBeforeClose?: () => Promise<void>;
  }
}

if (typeof window !== 'undefined') window.__marlixBeforeClose = () => runCloseGuards();
