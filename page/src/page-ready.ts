// The mark the window's tests and the start-up benchmark wait for: the page has answered its first command.
declare global {
  interface Window {
    __marlixPage?: { firstReplyAt?: number; ready: boolean };
  }
}

export function markPageStarting(): void {
  window.__marlixPage = { ready: false };
}

export function markPageReady(): void {
  if (window.__marlixPage?.ready) return;
  window.__marlixPage = { ready: true, firstReplyAt: performance.now() };
}
