// What the video mode keeps for the page's life, beyond one mount: the workspace store and the engine's runtime.
// A log-out unmounts the mode while server replies and saves are still on their way; they land here, and the next
// mount reads the same cards instead of a copy that would overwrite them.
import { VideoRuntime } from './engine';
import { VideoWorkspaceStore } from './workspace-store';

let session: { store: VideoWorkspaceStore; runtime: VideoRuntime } | null = null;

export function videoSession(): { store: VideoWorkspaceStore; runtime: VideoRuntime } {
  if (!session) session = { store: new VideoWorkspaceStore(window.localStorage), runtime: new VideoRuntime() };
  return session;
}
