// A task's candidates: the parameters a candidate brings back to its task, the parameters recorded with a new one,
// and two records' candidates put together.
import {
  buildModelId,
  findOfficialSpecial,
  normalizeBackend,
  normalizePreviewModeration,
  normalizePreviewQuality,
  officialSpecialSize,
  resolveRatio,
  resolveSize,
  resolveVariant,
  variantFromModelId,
  visiblePrompt,
} from '../../tables/backends';
import { UPLOADS_CLEARED } from './images';
import { orNull, type Candidate, type CandidateParams, type Task } from './model';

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
