// The changes that the image actions make to a task: a new main image (which drops the mask and the remembered
// uploads), references added, removed or made the main image, a candidate taken as an image, the mask removed.
import { fileName, orNull, type Task } from './model';

export const UPLOADS_CLEARED = {
  inputImageUploadWidth: null,
  inputImageUploadHeight: null,
  maskImageUploadWidth: null,
  maskImageUploadHeight: null,
  uploadCacheVersion: null,
} as const;

/** The changes that make a path the main image; a new main image drops the mask and the remembered uploads. */
export function mainImagePatch(path: string): Partial<Task> {
  const remote = /^https?:\/\//i.test(path);
  return {
    inputImageUrl: remote ? path : null,
    sourceImagePath: remote ? null : path,
    sourceType: 'local_image',
    currentImagePath: null,
    ...UPLOADS_CLEARED,
    maskPath: null,
    maskImageUrl: null,
    status: 'draft',
    errorMessage: null,
  };
}

export function mainImageOf(task: Task): string | null {
  return orNull(task.sourceImagePath) ?? orNull(task.inputImageUrl);
}

const unique = (paths: readonly string[]) => Array.from(new Set(paths));

export interface ImageChange {
  changes: Partial<Task>;
  log?: { text: string; type: 'info' | 'warning' };
  status?: string;
}

export function addReferences(task: Task, picked: readonly string[]): ImageChange | null {
  if (!picked.length) return null;
  const refs = task.references ?? [];
  const draft = { status: 'draft', errorMessage: null };
  if (mainImageOf(task)) {
    return {
      changes: { references: unique([...refs, ...picked]), ...draft },
      log: { text: `添加辅助参考图 ${picked.length} 张`, type: 'info' },
      status: '参考图已添加',
    };
  }
  const [first, ...rest] = picked;
  return {
    changes: { ...mainImagePatch(first), references: unique([...refs, ...rest]).filter((p) => p !== first), ...draft },
    log: { text: `设置主编辑图并添加辅助参考图 ${rest.length} 张`, type: 'info' },
    status: rest.length ? '参考图已添加' : '参考图已设为主编辑图，可标记局部修改区域',
  };
}

export function removeReference(task: Task, path: string): ImageChange {
  return {
    changes: { references: (task.references ?? []).filter((p) => p !== path), status: 'draft', errorMessage: null },
    log: { text: `移除辅助参考图：${fileName(path)}`, type: 'warning' },
  };
}

export function makeMainImage(task: Task, path: string): ImageChange {
  const old = mainImageOf(task);
  let list = (task.references ?? []).filter((p) => p !== path);
  if (old && old !== path && !list.includes(old)) list = [old, ...list];
  return {
    changes: { ...mainImagePatch(path), references: list },
    log: { text: `设为主编辑图：${fileName(path)}`, type: 'info' },
    status: '已设为主编辑图，可重新标记局部修改区域',
  };
}

export function candidateAsImage(task: Task, path: string): ImageChange {
  const refs = task.references ?? [];
  if (!mainImageOf(task))
    return {
      changes: { ...mainImagePatch(path), references: refs.filter((p) => p !== path) },
      log: { text: `候选图设为主编辑图：${fileName(path)}`, type: 'info' },
      status: '候选图已设为主编辑图，可标记局部修改区域',
    };
  if (refs.includes(path)) return { changes: {}, status: '候选图已在参考图列表中' };
  return {
    changes: { references: [...refs, path], status: 'draft', errorMessage: null },
    log: { text: `候选图添加为辅助参考图：${fileName(path)}`, type: 'info' },
    status: '候选图已添加到参考图，原参考图会保留',
  };
}

export function removeMainImage(task: Task): ImageChange {
  const [first, ...rest] = task.references ?? [];
  if (first)
    return {
      changes: { ...mainImagePatch(first), references: rest },
      log: { text: `移除主编辑图，并将 ${fileName(first)} 设为新主图`, type: 'warning' },
      status: '主编辑图已移除，已将下一张参考图设为主编辑图；旧标记区域已清除',
    };
  return {
    changes: {
      sourceType: 'blank',
      sourceImagePath: null,
      inputImageUrl: null,
      ...UPLOADS_CLEARED,
      maskPath: null,
      maskImageUrl: null,
      status: 'draft',
      errorMessage: null,
    },
    log: { text: '移除主编辑图，任务切换为文生图', type: 'warning' },
    status: '主编辑图已移除，当前任务会按文生图处理',
  };
}

export const MASK_REMOVED: Partial<Task> = {
  maskPath: null,
  maskImageUrl: null,
  maskImageUploadWidth: null,
  maskImageUploadHeight: null,
  status: 'draft',
};
