// Batch tasks (澜影任务) and the settings form: the records, their defaults, how a task is made from the form and
// how a stored one comes back, and the sixteen configuration keys the form lives in.
import { baseName, makeId } from '../../helpers/format';
import {
  applyOfficialSpecial,
  findOfficialSpecial,
  normalizeBackend,
  normalizePreviewModeration,
  normalizePreviewQuality,
  visiblePrompt,
} from '../../tables/backends';

export interface PromptPreset {
  prompt: string;
  aspect_ratio: string;
  size?: string;
  model_variant?: string;
}

export type PromptPresets = Record<string, PromptPreset>;

export interface BatchForm {
  inputDir: string;
  outputDir: string;
  aspectRatio: string;
  imageSize: string;
  modelVariant: string;
  marlixPreviewQuality: string;
  marlixPreviewModeration: string;
  concurrency: number;
  persistent: boolean;
  backend: string;
  prompt: string;
  selectedOfficialSpecial: string;
  presets: PromptPresets;
  selectedPreset: string;
}

export function defaultForm(primaryBackend: string): BatchForm {
  return {
    inputDir: '',
    outputDir: '',
    aspectRatio: '1:1',
    imageSize: '4K',
    modelVariant: 'pro',
    marlixPreviewQuality: 'high',
    marlixPreviewModeration: 'low',
    concurrency: 1,
    persistent: false,
    backend: primaryBackend,
    prompt: '',
    selectedOfficialSpecial: '',
    presets: {},
    selectedPreset: '',
  };
}

export interface BatchTask {
  id: string;
  name: string;
  sourceType: 'folder' | 'jsonl_assets';
  inputDir: string;
  outputDir: string;
  prompt: string;
  selectedOfficialSpecial: string;
  backend: string;
  modelVariant: string;
  aspectRatio: string;
  imageSize: string;
  marlixPreviewQuality: string;
  marlixPreviewModeration: string;
  concurrency: number;
  persistent: boolean;
  batchRunId: string | null;
  status: 'draft' | 'running' | 'completed' | 'failed' | 'stopped';
  createdAt: string;
  assetItems?: unknown[];
  assetJsonlPath?: string;
}

export const DEFAULT_TASK_NAME = '澜影任务';

export function hasDefaultName(task: Pick<BatchTask, 'name'>): boolean {
  return task.name === DEFAULT_TASK_NAME || task.name.startsWith(`${DEFAULT_TASK_NAME} `);
}

export function clampConcurrency(value: unknown): number {
  const n = Math.round(Number(value));
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.min(20, Math.max(1, n));
}

/** The special's fixed values and the tables' resolution over a task's own fields. */
export function normalizeBatchTask(task: BatchTask): BatchTask {
  const special = findOfficialSpecial(task.selectedOfficialSpecial);
  const choice = applyOfficialSpecial(special, {
    backend: task.backend,
    variant: task.modelVariant,
    ratio: task.aspectRatio,
    size: task.imageSize,
  });
  const assets = task.sourceType === 'jsonl_assets';
  return {
    ...task,
    sourceType: assets ? 'jsonl_assets' : 'folder',
    name: typeof task.name === 'string' && task.name ? task.name : DEFAULT_TASK_NAME,
    inputDir: task.inputDir ?? '',
    outputDir: task.outputDir ?? '',
    prompt: visiblePrompt(task.prompt),
    selectedOfficialSpecial: special ? special.id : '',
    backend: choice.backend,
    modelVariant: choice.variant,
    aspectRatio: choice.ratio,
    imageSize: choice.size,
    marlixPreviewQuality: normalizePreviewQuality(task.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(task.marlixPreviewModeration),
    concurrency: clampConcurrency(task.concurrency),
    persistent: task.persistent === true,
    batchRunId: task.batchRunId || null,
    assetItems: assets ? (Array.isArray(task.assetItems) ? task.assetItems : []) : undefined,
    assetJsonlPath: assets ? (task.assetJsonlPath ?? '') : undefined,
  };
}

/** A stored task after a restart: a run that was going on is over. */
export function restoreStoredTask(raw: unknown): BatchTask | null {
  if (!raw || typeof raw !== 'object' || typeof (raw as BatchTask).id !== 'string') return null;
  const task = normalizeBatchTask(raw as BatchTask);
  let interrupted = false;
  const assetItems = task.assetItems?.map((item) => {
    const record = item as Record<string, unknown>;
    if (record?.status !== 'generating') return item;
    interrupted = true;
    return {
      ...record,
      status: 'failed',
      progressText: '已中断',
      errorMessage: '应用重启导致任务中断，请重新生成',
      updatedAt: new Date().toISOString(),
    };
  });
  const status = task.status === 'running' ? (interrupted ? 'failed' : 'draft') : task.status;
  const known = ['draft', 'running', 'completed', 'failed', 'stopped'];
  return { ...task, assetItems, status: known.includes(status) ? status : 'draft' };
}

export function newTaskFromForm(
  form: BatchForm,
  primaryBackend: string,
  overrides: Partial<BatchTask> = {},
): BatchTask {
  const specialId =
    'selectedOfficialSpecial' in overrides ? (overrides.selectedOfficialSpecial ?? '') : form.selectedOfficialSpecial;
  const special = findOfficialSpecial(specialId);
  const choice = applyOfficialSpecial(special, {
    backend: overrides.backend ?? primaryBackend,
    variant: overrides.modelVariant ?? form.modelVariant,
    ratio: overrides.aspectRatio ?? form.aspectRatio,
    size: overrides.imageSize ?? form.imageSize,
  });
  const base: BatchTask = {
    id: makeId('vorel-task'),
    name: form.inputDir ? baseName(form.inputDir, DEFAULT_TASK_NAME) : DEFAULT_TASK_NAME,
    sourceType: 'folder',
    inputDir: form.inputDir,
    outputDir: form.outputDir,
    prompt: '',
    selectedOfficialSpecial: '',
    backend: '',
    modelVariant: '',
    aspectRatio: '',
    imageSize: '',
    marlixPreviewQuality: '',
    marlixPreviewModeration: '',
    concurrency: form.concurrency,
    persistent: form.persistent,
    batchRunId: null,
    status: 'draft',
    createdAt: new Date().toISOString(),
  };
  return {
    ...base,
    ...overrides,
    prompt: visiblePrompt(overrides.prompt ?? form.prompt),
    selectedOfficialSpecial: special ? special.id : '',
    backend: normalizeBackend(choice.backend),
    modelVariant: choice.variant,
    aspectRatio: choice.ratio,
    imageSize: choice.size,
    marlixPreviewQuality: normalizePreviewQuality(overrides.marlixPreviewQuality ?? form.marlixPreviewQuality),
    marlixPreviewModeration: normalizePreviewModeration(
      overrides.marlixPreviewModeration ?? form.marlixPreviewModeration,
    ),
  };
}

// ---- The configuration keys ------------------------------------------------------------------------------------

export const CONFIG_KEYS = [
  'inputDir',
  'outputDir',
  'aspectRatio',
  'imageSize',
  'modelVariant',
  'marlixPreviewQuality',
  'marlixPreviewModeration',
  'concurrency',
  'persistent',
  'backend',
  'prompt',
  'selectedOfficialSpecial',
  'presets',
  'selectedPreset',
  'vorelTasks',
  'selectedVorelTaskId',
] as const;

export type ConfigKey = (typeof CONFIG_KEYS)[number];
export type StoredValues = Record<ConfigKey, string>;

export interface LoadedConfig {
  form: BatchForm;
  tasks: BatchTask[];
  selectedTaskId: string;
  /** Whether `vorelTasks` held anything at all (a stored "[]" counts). */
  tasksStored: boolean;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The form and the tasks from the sixteen stored texts; an empty text keeps the default. */
export function applyStoredValues(values: StoredValues, primaryBackend: string): LoadedConfig {
  const form = defaultForm(primaryBackend);
  const v = values;
  if (v.inputDir) form.inputDir = v.inputDir;
  if (v.outputDir) form.outputDir = v.outputDir;
  if (v.aspectRatio) form.aspectRatio = v.aspectRatio;
  if (v.imageSize) form.imageSize = v.imageSize;
  if (v.modelVariant) form.modelVariant = v.modelVariant;
  if (v.marlixPreviewQuality) form.marlixPreviewQuality = normalizePreviewQuality(v.marlixPreviewQuality);
  if (v.marlixPreviewModeration) form.marlixPreviewModeration = normalizePreviewModeration(v.marlixPreviewModeration);
  if (v.concurrency) form.concurrency = clampConcurrency(v.concurrency);
  if (v.persistent) form.persistent = v.persistent === 'true';
  if (v.backend) form.backend = normalizeBackend(v.backend);
  if (v.prompt) form.prompt = visiblePrompt(v.prompt);
  if (v.selectedOfficialSpecial) form.selectedOfficialSpecial = v.selectedOfficialSpecial;
  if (v.presets) {
    const presets = parseJson(v.presets);
    if (presets && typeof presets === 'object' && !Array.isArray(presets)) form.presets = presets as PromptPresets;
  }
  if (v.selectedPreset) form.selectedPreset = v.selectedPreset;
  let tasks: BatchTask[] = [];
  if (v.vorelTasks) {
    const parsed = parseJson(v.vorelTasks);
    if (Array.isArray(parsed)) tasks = parsed.map(restoreStoredTask).filter((t): t is BatchTask => t !== null);
  }
  return { form, tasks, selectedTaskId: v.selectedVorelTaskId ?? '', tasksStored: !!v.vorelTasks };
}

/** The texts the form and the tasks are stored as. */
export function storedValues(form: BatchForm, tasks: readonly BatchTask[], selectedTaskId: string): StoredValues {
  return {
    inputDir: form.inputDir,
    outputDir: form.outputDir,
    aspectRatio: form.aspectRatio,
    imageSize: form.imageSize,
    modelVariant: form.modelVariant,
    marlixPreviewQuality: form.marlixPreviewQuality,
    marlixPreviewModeration: form.marlixPreviewModeration,
    concurrency: String(form.concurrency),
    persistent: form.persistent ? 'true' : 'false',
    backend: form.backend,
    prompt: form.prompt,
    selectedOfficialSpecial: form.selectedOfficialSpecial,
    presets: JSON.stringify(form.presets),
    selectedPreset: form.selectedPreset,
    vorelTasks: JSON.stringify(tasks),
    selectedVorelTaskId: selectedTaskId,
  };
}

// ---- The form and the selected task ----------------------------------------------------------------------------

/** The part of the form a folder task keeps as its own. */
export function formToTask(task: BatchTask, form: BatchForm, inProgress: boolean): BatchTask {
  const next: BatchTask = {
    ...task,
    inputDir: form.inputDir,
    outputDir: form.outputDir,
    prompt: visiblePrompt(form.prompt),
    selectedOfficialSpecial: form.selectedOfficialSpecial,
    // A run in progress keeps the backend it started on.
    backend: inProgress ? task.backend : form.backend,
    modelVariant: form.modelVariant,
    aspectRatio: form.aspectRatio,
    imageSize: form.imageSize,
    marlixPreviewQuality: form.marlixPreviewQuality,
    marlixPreviewModeration: form.marlixPreviewModeration,
    concurrency: form.concurrency,
    persistent: form.persistent,
  };
  if (hasDefaultName(task) && form.inputDir) next.name = baseName(form.inputDir, task.name);
  const same = (Object.keys(next) as (keyof BatchTask)[]).every((k) => next[k] === task[k]);
  return same ? task : next;
}

/** The form showing a task's settings; the presets and the chosen preset stay the form's. */
export function taskToForm(form: BatchForm, task: BatchTask): BatchForm {
  return {
    ...form,
    inputDir: task.inputDir,
    outputDir: task.outputDir,
    prompt: task.prompt,
    selectedOfficialSpecial: task.selectedOfficialSpecial,
    backend: task.backend,
    modelVariant: task.modelVariant,
    aspectRatio: task.aspectRatio,
    imageSize: task.imageSize,
    marlixPreviewQuality: task.marlixPreviewQuality,
    marlixPreviewModeration: task.marlixPreviewModeration,
    concurrency: task.concurrency,
    persistent: task.persistent,
  };
}

/**
 * The form kept valid: the backend follows the shell (or what the official special fixes) unless the selected
 * task's run is in progress, and variant, size and ratio are resolved for that backend. Answers the same object
 * when nothing changes, so that the caller can tell.
 */
export function reconcileForm(
  form: BatchForm,
  primaryBackend: string,
  selected: BatchTask | undefined,
  inProgress: boolean,
): BatchForm {
  // An asset task leaves the form alone; a folder task mirrors its special in the form.
  const special = findOfficialSpecial(form.selectedOfficialSpecial || selected?.selectedOfficialSpecial);
  const backend = inProgress ? normalizeBackend(form.backend) : normalizeBackend(special?.backend ?? primaryBackend);
  const choice = applyOfficialSpecial(findOfficialSpecial(form.selectedOfficialSpecial), {
    backend,
    variant: form.modelVariant,
    ratio: form.aspectRatio,
    size: form.imageSize,
  });
  const next = {
    backend: inProgress ? backend : choice.backend,
    modelVariant: choice.variant,
    aspectRatio: choice.ratio,
    imageSize: choice.size,
  };
  const changed = (Object.keys(next) as (keyof typeof next)[]).some((k) => next[k] !== form[k]);
  return changed ? { ...form, ...next } : form;
}
