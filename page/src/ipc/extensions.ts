// The shell's own commands the page may use: window actions for the title bar, the opener, the updater and the
// credential store. Everything else of the shell is refused by the window's grant.
import type { DownloadEvent, UpdateRecord, WindowResized } from './commands';
import { invoke, listen } from './core';

export type { DownloadEvent, UpdateRecord, WindowResized } from './commands';

export const WINDOW_RESIZED_EVENT = 'window-resized';
export const UPDATER_PROGRESS_EVENT = 'updater-progress';

export const appWindow = {
  minimize: () => invoke('window|minimize'),
  toggleMaximize: () => invoke('window|toggle_maximize'),
  close: () => invoke('window|close'),
  startDragging: () => invoke('window|start_dragging'),
  isMaximized: () => invoke('window|is_maximized'),
  onResized: (handler: (size: WindowResized) => void) => listen(WINDOW_RESIZED_EVENT, (e) => handler(e.payload)),
};

export const opener = {
  openUrl: (url: string) => invoke('opener|open_url', { url }),
  openPath: (path: string) => invoke('opener|open_path', { path }),
  revealItemInDir: (path: string) => invoke('opener|reveal_item_in_dir', { path }),
};

let channelCounter = 0;

export const updater = {
  /** null when no newer version is offered. */
  check: () => invoke('updater|check'),
  /** Downloads, verifies and installs; the window restarts itself when it succeeds. */
  async downloadAndInstall(update: UpdateRecord, onEvent: (e: DownloadEvent) => void): Promise<void> {
    const channel = `update-${Date.now()}-${++channelCounter}`;
    const unlisten = await listen(UPDATER_PROGRESS_EVENT, (e) => {
      if (e.payload.channel === channel) onEvent(e.payload.message);
    });
    try {
      await invoke('updater|download_and_install', { rid: update.rid, channel });
    } finally {
      await unlisten();
    }
  },
  /** Where the install step answers instead of restarting the program itself. */
  restart: () => invoke('process|restart'),
};

/** Named secrets in the system's protected credential storage (never in web storage or clear text). */
export const credentials = {
  get: (name: string) => invoke('credentials|get', { name }),
  set: (name: string, value: string) => invoke('credentials|set', { name, value }),
  delete: (name: string) => invoke('credentials|delete', { name }),
};
