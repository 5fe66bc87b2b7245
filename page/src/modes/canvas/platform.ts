// What the canvas mode reaches outside its own state, built once from the page's command call, the server
// client and the previews. Tests build their own.
import { assetUrl, invoke, invokeText } from '../../ipc';
import { readCanvasVersions } from './model';
import type { CanvasDocSummary, CanvasDocument, CanvasRunInput, CanvasRunResult } from '../../ipc/records';
import { serverClient } from '../../server/server-client';

export interface CanvasPlatform {
  saveDoc: (json: string) => Promise<CanvasDocSummary>;
  loadDoc: (id: string) => Promise<string>;
  listDocs: () => Promise<CanvasDocSummary[]>;
  deleteDoc: (id: string) => Promise<unknown>;
  exportDoc: (id: string, dir: string) => Promise<string>;
  listVersions: (id: string) => Promise<CanvasDocument[]>;
  exportResults: (canvasId: string, dir: string) => Promise<string[]>;
  runNode: (input: CanvasRunInput) => Promise<CanvasRunResult>;
  selectDirectory: () => Promise<string | null>;
  connection: () => { cloudServer: string; token: string };
  /** An image file chosen by the user; for a mask only a PNG. */
  pickImage: (mask: boolean) => Promise<string | null>;
  /** An address the page can show: web addresses as they are, local paths through the asset protocol. */
  imageUrl: (path: string) => string;
  /** The asset address of a local path (what the view fetches a local video through). */
  assetAddress: (path: string) => string;
  /** Stores a mask file for the canvas; answers the stored path. */
  saveMask: (file: Blob, canvasId: string) => Promise<string>;
}

function isWebAddress(path: string): boolean {
  return /^https?:\/\//i.test(path);
}

function dataUrlOf(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('读取蒙版失败'));
    reader.readAsDataURL(file);
  });
}

export function createCanvasPlatform(): CanvasPlatform {
  return {
    saveDoc: (json) => invoke('canvas_save_doc', { json }),
    loadDoc: (id) => invoke('canvas_load_doc', { id }),
    listDocs: () => invoke('canvas_list_docs'),
    deleteDoc: (id) => invoke('canvas_delete_doc', { id }),
    exportDoc: (id, dir) => invoke('canvas_export_doc', { id, dir }),
    // Read as text: a version restored as a copy keeps its params numbers as written (2.0, integers beyond 2^53).
    listVersions: async (id) => readCanvasVersions(await invokeText('canvas_list_versions', { id })),
    exportResults: (canvasId, dir) => invoke('canvas_export_results', { canvasId, dir }),
    runNode: (input) => invoke('canvas_run_node', { input }),
    selectDirectory: () => invoke('select_directory'),
    connection: () => ({ cloudServer: serverClient.getServer(), token: serverClient.getToken() ?? '' }),
    async pickImage(mask) {
      const path = await invoke('select_image_file');
      if (!path) return null;
      if (mask && !/\.png$/i.test(path)) throw new Error('蒙版输入必须是 PNG');
      return path;
    },
    imageUrl: (path) => (isWebAddress(path) ? path : assetUrl(path)),
    assetAddress: (path) => assetUrl(path),
    saveMask: async (file, canvasId) => invoke('canvas_save_mask', { canvasId, dataUrl: await dataUrlOf(file) }),
  };
}
