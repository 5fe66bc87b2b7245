// The single-frame task as the page holds it, and the pure operations on it: reading a stored record, the input
// sent back to the core, titles and labels, the rules that keep a task's parameters on the backend the shell
// uses, and the changes that image and candidate actions make. Nothing here talks to the core.
import type { SingleFrameCandidateDto, SingleFrameCandidateParamsDto, SingleFrameTaskDto, SingleFrameTaskInput } from '../../ipc';
import { baseName, shortId } from '../../helpers/format';
import {
  buildModelId,
  findOfficialSpecial,
  isPipelineSpecial,
  normalizeBackend,
  normalizePreviewModeration,
  normalizePreviewQuality,
  officialSpecialModelLabel,
  officialSpecialSize,
  resolveRatio,
  resolveSize,
  resolveVariant,
  variantFromModelId,
  visiblePrompt,
  type OfficialSpecial,
} from '../../tables/backends';

export type Task = SingleFrameTaskDto;
export type Candidate = SingleFrameCandidateDto;
export type CandidateParams = SingleFrameCandidateParamsDto;

export const MAX_GENERATION_COUNT = 8;
export const LOG_KEPT = 240;
export const LOG_SHOWN = 12;
export const ID_SHOWN = 10;
export const NO_IMAGE_NAME = '文生图任务';

const empty = (text: string | null | undefined) => !text || !text.trim();
const orNull = (text: string | null | undefined) => (empty(text) ? null : (text as string));

/** A file name as this mode's texts write it. */
export function fileName(path: string | null | undefined): string {
  return baseName(path, NO_IMAGE_NAME);
}

export function showId(id: string | null | undefined): string {
  return shortId(id, ID_SHOWN);
}

interface Derived {
  backend: string;
  aspectRatio: string;
  imageSize: string;
  model: string;
}

/** Backend, ratio, size and model as the special (when any) and the backend's tables allow them. */
function derive(
  special: OfficialSpecial | undefined,
  backendId: string | null | undefined,
  variantId: string,
  imageSize: string | null | undefined,
  ratio: string | null | undefined,
): Derived {
  const backend = normalizeBackend(backendId);
  const variant = special?.modelVariant ?? variantId;
  const size = (special?.size && officialSpecialSize(special, backend)) || resolveSize(backend, imageSize, variant);
  const aspectRatio = special?.aspectRatio ?? resolveRatio(backend, variant, ratio);
  return { backend, aspectRatio, imageSize: size, model: buildModelId(backend, variant, aspectRatio, size) };
}

function normalizeParams(params: CandidateParams): CandidateParams {
  return { ...params, prompt: visiblePrompt(params.prompt ?? ''), references: params.references ?? [] };
}

export function normalizeCandidate(candidate: Candidate): Candidate {
  return {
    ...candidate,
    prompt: visiblePrompt(candidate.prompt),
    params: candidate.params ? normalizeParams(candidate.params) : null,
  };
}

/** A stored task as the page keeps it: parameters the tables allow, no built-in prompt. */
export function normalizeTask(task: Task): Task {
  const special = findOfficialSpecial(task.officialSpecialId);
  const backend = normalizeBackend(special?.backend ?? normalizeBackend(task.backend));
  const d = derive(special, backend, variantFromModelId(task.model), task.imageSize, task.aspectRatio);
  return {
    ...task,
    ...d,
    references: task.references ?? [],
    officialSpecialName: special ? special.name : task.officialSpecialName,
    marlixPreviewQuality: normalizePreviewQuality(task.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(task.marlixPreviewModeration),
    prompt: visiblePrompt(task.prompt),
    candidates: (task.candidates ?? []).map(normalizeCandidate),
  };
}

/** The task with what its official special fixes; the size and model change only for a pipeline special. */
export function applyOfficialSpecial(task: Task): Task {
  const special = findOfficialSpecial(task.officialSpecialId);
  if (!special) return { ...task, backend: normalizeBackend(task.backend) };
  const d = derive(special, special.backend ?? normalizeBackend(task.backend), variantFromModelId(task.model), task.imageSize, task.aspectRatio);
  const pipeline = isPipelineSpecial(special);
  return {
    ...task,
    backend: d.backend,
    officialSpecialId: special.id,
    officialSpecialName: special.name,
    aspectRatio: d.aspectRatio,
    ...(pipeline ? { imageSize: d.imageSize, model: d.model } : {}),
  };
}

/**
 * The input the core saves or runs, in a fixed key order. The upload sizes and their cache version stay out:
 * the core keeps them while the upload addresses stay the same.
 */
export function buildTaskInput(task: Task, extra: Partial<SingleFrameTaskInput> = {}): SingleFrameTaskInput {
  const special = findOfficialSpecial(task.officialSpecialId);
  const d = derive(special, special?.backend ?? task.backend, variantFromModelId(task.model), task.imageSize, task.aspectRatio);
  return {
    id: task.id || null,
    sourceType: task.sourceType || 'blank',
    sourceImagePath: orNull(task.sourceImagePath),
    currentImagePath: orNull(task.currentImagePath),
    inputImageUrl: orNull(task.inputImageUrl),
    maskImageUrl: orNull(task.maskImageUrl),
    references: task.references ?? [],
    maskPath: orNull(task.maskPath),
    prompt: visiblePrompt(task.prompt),
    officialSpecialId: orNull(task.officialSpecialId),
    officialSpecialName: orNull(task.officialSpecialName),
    backend: d.backend,
    model: d.model,
    aspectRatio: d.aspectRatio,
    imageSize: d.imageSize,
    marlixPreviewQuality: normalizePreviewQuality(task.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(task.marlixPreviewModeration),
    status: task.status || 'draft',
    errorMessage: orNull(task.errorMessage),
    sourceBatchRunId: orNull(task.sourceBatchRunId),
    sourceBatchItemId: orNull(task.sourceBatchItemId),
    outputTargetPath: orNull(task.outputTargetPath),
    stagingDir: orNull(task.stagingDir),
    ...extra,
  };
}

/** The input of a new blank task; the core gives it its id. */
export function newTaskInput(backendId?: string | null): SingleFrameTaskInput {
  const backend = normalizeBackend(backendId || 'xais');
  const variant = resolveVariant('pro', backend);
  const imageSize = resolveSize(backend, '4K', variant);
  const aspectRatio = resolveRatio(backend, variant, '1:1');
  return {
    sourceType: 'blank',
    sourceImagePath: null,
    currentImagePath: null,
    inputImageUrl: null,
    maskImageUrl: null,
    references: [],
    prompt: '',
    officialSpecialId: null,
    officialSpecialName: null,
    backend,
    model: buildModelId(backend, variant, aspectRatio, imageSize),
    aspectRatio,
    imageSize,
    marlixPreviewQuality: 'high',
    marlixPreviewModeration: 'low',
    status: 'draft',
  };
}

/** The backend the screen offers: the special's fixed one, else the shell's primary backend. */
export function effectiveBackend(task: Task | null | undefined, primary: string): string {
  return normalizeBackend(findOfficialSpecial(task?.officialSpecialId)?.backend ?? primary);
}

/** What the selected task must change to follow the primary backend, or null when it already does. */
export function followPrimaryBackend(task: Task, primary: string): Partial<Task> | null {
  const special = findOfficialSpecial(task.officialSpecialId);
  const backend = effectiveBackend(task, primary);
  const changes: Partial<Task> = {};
  if (special && (task.backend !== backend || task.officialSpecialName !== special.name)) {
    changes.backend = backend;
    changes.officialSpecialName = special.name;
  }
  const variant = special?.modelVariant ?? resolveVariant(variantFromModelId(task.model), backend);
  const d = derive(special, backend, variant, task.imageSize, task.aspectRatio);
  if (task.backend !== d.backend || task.aspectRatio !== d.aspectRatio || task.imageSize !== d.imageSize || task.model !== d.model)
    Object.assign(changes, d);
  return Object.keys(changes).length ? changes : null;
}

/** What the drop-down lists show: variant and size for the effective backend. */
export function shownChoice(task: Task | null | undefined, primary: string) {
  const special = findOfficialSpecial(task?.officialSpecialId);
  const backend = effectiveBackend(task, primary);
  const variant = special?.modelVariant ?? (task ? resolveVariant(variantFromModelId(task.model), backend) : 'pro');
  const size = (special?.size && officialSpecialSize(special, backend)) || resolveSize(backend, task?.imageSize, variant);
  return { special, backend, variant, size, pipeline: isPipelineSpecial(special) };
}

// ---- Parameter changes from the drop-down lists and the editor ----

export function chooseSpecial(task: Task, id: string, primary: string): Partial<Task> {
  const special = findOfficialSpecial(id);
  if (!special) return { officialSpecialId: null, officialSpecialName: null, prompt: visiblePrompt(task.prompt) };
  const backend = normalizeBackend(special.backend ?? primary);
  const imageSize = (special.size && officialSpecialSize(special, backend)) || task.imageSize;
  const aspectRatio = special.aspectRatio ?? task.aspectRatio;
  const fixesAll = !!(special.modelVariant && special.aspectRatio && special.size);
  return {
    officialSpecialId: special.id,
    officialSpecialName: special.name,
    backend,
    aspectRatio,
    imageSize,
    model: fixesAll ? buildModelId(backend, special.modelVariant, special.aspectRatio, imageSize) : task.model,
  };
}

export function chooseVariant(task: Task, variant: string, primary: string): Partial<Task> | null {
  const special = findOfficialSpecial(task.officialSpecialId);
  if (isPipelineSpecial(special)) return null;
  const backend = normalizeBackend(primary);
  const v = resolveVariant(variant, backend);
  const imageSize = resolveSize(backend, task.imageSize, v);
  const aspectRatio = special?.aspectRatio ?? resolveRatio(backend, v, task.aspectRatio);
  return { backend, aspectRatio, imageSize, model: buildModelId(backend, v, aspectRatio, imageSize) };
}

export function chooseRatio(task: Task, ratio: string, primary: string): Partial<Task> | null {
  if (findOfficialSpecial(task.officialSpecialId)?.aspectRatio) return null;
  const backend = normalizeBackend(primary);
  const v = resolveVariant(variantFromModelId(task.model), backend);
  const imageSize = resolveSize(backend, task.imageSize, v);
  const aspectRatio = resolveRatio(backend, v, ratio);
  return { backend, aspectRatio, model: buildModelId(backend, v, aspectRatio, imageSize) };
}

export function chooseSize(task: Task, size: string, primary: string): Partial<Task> | null {
  const special = findOfficialSpecial(task.officialSpecialId);
  if (isPipelineSpecial(special)) return null;
  const backend = normalizeBackend(primary);
  const v = resolveVariant(variantFromModelId(task.model), backend);
  const imageSize = resolveSize(backend, size, v);
  const aspectRatio = special?.aspectRatio ?? resolveRatio(backend, v, task.aspectRatio);
  return { backend, aspectRatio, imageSize, model: buildModelId(backend, v, aspectRatio, imageSize) };
}

// ---- Titles and labels ----

export function taskTitle(task: Task | null | undefined): string {
  if (!task) return '单帧任务';
  const path = orNull(task.sourceImagePath) ?? orNull(task.inputImageUrl) ?? orNull(task.currentImagePath);
  return fileName(path);
}

export function taskSubtitle(task: Task): string {
  return (
    findOfficialSpecial(task.officialSpecialId)?.name ||
    orNull(task.officialSpecialName) ||
    visiblePrompt(task.prompt).trim() ||
    '未填写 Prompt'
  );
}

export function isFromBatch(task: Task | null | undefined): boolean {
  return task?.sourceType === 'batch_result_rework';
}

/** Which batch image a task made from a batch result started from; empty for other tasks. */
export function sendModeLabel(task: Task): string {
  if (!isFromBatch(task)) return '';
  const dir = (task.stagingDir ?? '').replace(/\\/g, '/').replace(/\/$/, '');
  if (dir.endsWith('/original_with_result')) return '原图+预览';
  if (dir.endsWith('/original')) return '原图';
  if (dir.endsWith('/result')) return '结果图';
  const main = orNull(task.sourceImagePath) ?? orNull(task.inputImageUrl);
  const target = orNull(task.outputTargetPath);
  if (target && main === target) return '结果图';
  if (target && (task.references ?? []).includes(target)) return '原图+预览';
  return '原图';
}

const STATUS_LABELS: Record<string, string> = {
  draft: '草稿',
  queued: '等待中',
  generating: '生成中',
  completed: '已完成',
  failed: '失败',
  confirmed: '已确认',
  discarded: '已丢弃',
};

export function statusLabel(status: string | null | undefined): string {
  return STATUS_LABELS[status ?? ''] ?? status ?? '';
}

export function statusBadgeClass(status: string | null | undefined): string {
  const tone =
    status === 'generating' || status === 'queued' || status === 'confirmed'
      ? 'blue'
      : status === 'failed'
        ? 'red'
        : status === 'completed'
          ? 'light'
          : status === 'discarded'
            ? 'dim'
            : 'neutral';
  return `marlix-badge marlix-sf-badge-${tone}`;
}

/** "0 B", "1.5 KB", "3.5 MB": bytes without decimals, larger units with one. */
export function formatSize(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? Math.round(n) : n.toFixed(1)} ${units[unit]}`;
}

export function isRunnable(task: Task): boolean {
  return !!visiblePrompt(task.prompt).trim() || !!findOfficialSpecial(task.officialSpecialId);
}

// ---- The main image and the references ----

const UPLOADS_CLEARED = {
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

// ---- Candidates ----

/** A candidate's model as the cards show it: the special's label when it has one. */
export function modelLabel(task: Task, candidate: Pick<Candidate, 'officialSpecialId' | 'model'>): string {
  return (
    officialSpecialModelLabel(candidate.officialSpecialId) ||
    officialSpecialModelLabel(task.officialSpecialId) ||
    candidate.model ||
    task.model
  );
}

const SOURCE_TYPES = ['blank', 'local_image', 'batch_result_rework', 'history_rework'];

/** The task changes that bring a candidate's generation parameters back. */
export function paramsFromCandidate(task: Task, candidate: Candidate): Partial<Task> {
  const p = candidate.params;
  const special = findOfficialSpecial(p?.officialSpecialId || candidate.officialSpecialId);
  const backend = normalizeBackend(special?.backend ?? (p?.backend || candidate.backend || task.backend));
  const variant =
    special?.modelVariant ?? resolveVariant(variantFromModelId(p?.model || candidate.model || task.model), backend);
  const imageSize =
    (special?.size && officialSpecialSize(special, backend)) || p?.imageSize || resolveSize(backend, task.imageSize, variant);
  const aspectRatio = special?.aspectRatio ?? (p?.aspectRatio || resolveRatio(backend, variant, task.aspectRatio));
  const changes: Partial<Task> = {};
  if (p) {
    Object.assign(changes, {
      sourceType: SOURCE_TYPES.includes(p.sourceType) ? p.sourceType : task.sourceType,
      sourceImagePath: orNull(p.sourceImagePath),
      inputImageUrl: orNull(p.inputImageUrl),
      maskPath: orNull(p.maskPath),
      maskImageUrl: orNull(p.maskImageUrl),
      ...UPLOADS_CLEARED,
      references: p.references ?? [],
    });
  }
  Object.assign(changes, {
    prompt: visiblePrompt(p?.prompt || candidate.prompt || task.prompt),
    officialSpecialId: special?.id ?? (p?.officialSpecialId || candidate.officialSpecialId || null),
    officialSpecialName: special?.name ?? (p?.officialSpecialName || task.officialSpecialName || null),
    backend,
    model: buildModelId(backend, variant, aspectRatio, imageSize),
    marlixPreviewQuality: normalizePreviewQuality(p?.marlixPreviewQuality || task.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(p?.marlixPreviewModeration || task.marlixPreviewModeration),
    aspectRatio,
    imageSize,
    errorMessage: null,
  });
  return changes;
}

/** The parameters of a task at a click, in the form the core records with a candidate. */
export function snapshotParams(task: Task): CandidateParams {
  return {
    sourceType: task.sourceType,
    sourceImagePath: task.sourceImagePath,
    inputImageUrl: orNull(task.inputImageUrl),
    references: task.references ?? [],
    maskPath: task.maskPath,
    maskImageUrl: orNull(task.maskImageUrl),
    prompt: visiblePrompt(task.prompt),
    officialSpecialId: task.officialSpecialId,
    officialSpecialName: orNull(task.officialSpecialName),
    backend: task.backend,
    model: task.model,
    aspectRatio: task.aspectRatio,
    imageSize: orNull(task.imageSize),
    marlixPreviewQuality: normalizePreviewQuality(task.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(task.marlixPreviewModeration),
  };
}

/**
 * Candidates of two records of one task together, newest first. The core never removes a candidate from a task
 * (the cleanup marks it discarded), so a candidate missing from a record only means the record was read before
 * that candidate was stored: it is kept. For a candidate in both, the incoming record's copy wins.
 */
export function mergeCandidates(held: readonly Candidate[], incoming: readonly Candidate[]): Candidate[] {
  const byId = new Map<string, Candidate>();
  for (const c of held) byId.set(c.id, c);
  for (const c of incoming) byId.set(c.id, c);
  return Array.from(byId.values()).sort(
    (a, b) => (b.createdAt ?? '').localeCompare(a.createdAt ?? '') || b.id.localeCompare(a.id),
  );
}

export { orNull };
