// The shell's own commands the page may use: window actions for the title bar, the opener, the updater and the
// credential store. Everything else of the shell is refused by the window's grant.
import { invoke, listen } from './core';

export const WINDOW_RESIZED_EVENT = 'window-resized';
export const UPDATER_PROGRESS_EVENT = 'updater-progress';

export interface WindowResized {
  width: number;
  height: number;
  maximized: boolean;
}

export const appWindow = {
  minimize: () => invoke<null>('window|minimize'),
  toggleMaximize: () => invoke<null>('window|toggle_maximize'),
  close: () => invoke<null>('window|close'),
  startDragging: () => invoke<null>('window|start_dragging'),
  isMaximized: () => invoke<boolean>('window|is_maximized'),
  onResized: (handler: (size: WindowResized) => void) =>
    listen<WindowResized>(WINDOW_RESIZED_EVENT, (e) => handler(e.payload)),
};

export const opener = {
  openUrl: (url: string) => invoke<null>('opener|open_url', { url }),
  openPath: (path: string) => invoke<null>('opener|open_path', { path }),
  revealItemInDir: (path: string) => invoke<null>('opener|reveal_item_in_dir', { path }),
};

export interface UpdateRecord {
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: unknown;
  rid: number;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

let channelCounter = 0;

export const updater = {
  /** null when no newer version is offered. */
  check: () => invoke<UpdateRecord | null>('updater|check'),
  /** Downloads, verifies and installs; the window restarts itself when it succeeds. */
  async downloadAndInstall(update: UpdateRecord, onEvent: (e: DownloadEvent) => void): Promise<void> {
    const channel = `update-${Date.now()}-${++channelCounter}`;
    const unlisten = await listen<{ channel: string; message: DownloadEvent }>(UPDATER_PROGRESS_EVENT, (e) => {
      if (e.payload.channel === channel) onEvent(e.payload.message);
    });
    try {
      await invoke<null>('updater|download_and_install', { rid: update.rid, channel });
    } finally {
      await unlisten();
    }
  },
};

/** Named secrets in the system's protected credential storage (never in web storage or clear text). */
export const credentials = {
  get: (name: string) => invoke<string | null>('credentials|get', { name }),
  set: (name: string, value: string) => invoke<null>('credentials|set', { name, value }),
  delete: (name: string) => invoke<null>('credentials|delete', { name }),
};
