// The single-frame task as the page holds it, and the pure operations on it: reading a stored record, the input
// sent back to the core, and the rules that keep a task's parameters on the backend the shell uses. What the
// screens write about a task is in `labels.ts`, the image actions' changes in `images.ts`, the candidates' in
// `candidates.ts`. Nothing here talks to the core.
import type { SingleFrameCandidateDto, SingleFrameCandidateParamsDto, SingleFrameTaskDto, SingleFrameTaskInput } from '../../ipc';
import { baseName, shortId } from '../../helpers/format';
import {
  buildModelId,
  findOfficialSpecial,
  isPipelineSpecial,
  normalizeBackend,
  normalizePreviewModeration,
  normalizePreviewQuality,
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

export function isRunnable(task: Task): boolean {
  return !!visiblePrompt(task.prompt).trim() || !!findOfficialSpecial(task.officialSpecialId);
}

export { orNull };
