// Requests the screens send beyond their own commands: the opener, the hand-over of an image to the canvas, and
// one configuration value.
import { invoke, opener } from '../ipc';

export const CANVAS_IMPORT_EVENT = 'marlix:canvas-import';
export const SINGLE_FRAME_IMPORT_EVENT = 'marlix:single-frame-import';

export interface CanvasImportDetail {
  path: string;
  title: string;
  video?: boolean;
}

export function openUrl(url: string): Promise<null> {
  return opener.openUrl(url);
}

export function openPath(path: string): Promise<null> {
  return opener.openPath(path);
}

/** Shows each path selected in the file manager. */
export async function revealItemInDir(paths: string | readonly string[]): Promise<void> {
  for (const path of typeof paths === 'string' ? [paths] : paths) await opener.revealItemInDir(path);
}

/** The canvas mode adds the image as a new node; the page shell switches to it. */
export function sendToCanvas(detail: CanvasImportDetail): void {
  window.dispatchEvent(new CustomEvent(CANVAS_IMPORT_EVENT, { detail }));
}

export function saveConfigValue(key: string, value: string): Promise<null> {
  return invoke('save_config', { key, value });
}

export function getConfigValue(key: string): Promise<string> {
  return invoke('get_config', { key });
}
