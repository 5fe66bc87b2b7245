// Batch results taken further as single-frame tasks: the three ways of sending, which cards may go, and the
// payload of each, built from the card's run when it is still listed and from the form otherwise.
import type { BatchRunSummary, SendMode, SendToSingleFramePayload } from '../../ipc';
import {
  buildModelId,
  findOfficialSpecial,
  normalizeBackend,
  officialSpecialSize,
  resolveRatio,
  resolveSize,
  resolveVariant,
  visiblePrompt,
} from '../../tables/backends';
import { isSendable, resultPathOf, targetPathOf, type BatchItemView } from './items';
import type { BatchForm } from './tasks';

export const SEND_MODES: readonly { mode: SendMode; label: string; short: string; tooltip: string }[] = [
  { mode: 'result', label: '结果到单帧', short: '结果', tooltip: '把生成结果图作为单帧主编辑图继续迭代' },
  { mode: 'original', label: '原图到单帧', short: '原图', tooltip: '把原图作为单帧主编辑图重新精修' },
  {
    mode: 'original_with_result',
    label: '原图+预览',
    short: '原+预览',
    tooltip: '把原图作为主编辑图，并把生成结果图作为辅助参考图',
  },
];

export function sendPayload(
  item: BatchItemView,
  mode: SendMode,
  runs: readonly BatchRunSummary[],
  form: BatchForm,
): SendToSingleFramePayload | null {
  const result = resultPathOf(item);
  const target = targetPathOf(item);
  if (!item.originalPath || !result || !target) return null;
  const run = runs.find((r) => r.id === item.batchRunId);
  const special = findOfficialSpecial(run?.officialSpecialId);
  const backend = normalizeBackend(special?.backend ?? run?.backend ?? form.backend);
  const variant = special?.modelVariant ?? resolveVariant(form.modelVariant, backend);
  const imageSize =
    run?.imageSize || (special && officialSpecialSize(special, backend)) || resolveSize(backend, form.imageSize, variant);
  const aspectRatio = special?.aspectRatio ?? (run?.aspectRatio || resolveRatio(backend, variant, form.aspectRatio));
  const built = buildModelId(backend, variant, aspectRatio, imageSize);
  const model = special?.aspectRatio ? built : run?.model || built;
  return {
    sendMode: mode,
    batchRunId: item.batchRunId,
    batchItemId: item.id,
    fileName: item.fileName,
    originalPath: item.originalPath,
    currentResultPath: result,
    outputTargetPath: target,
    officialSpecialId: run?.officialSpecialId || null,
    officialSpecialName: run?.officialSpecialName || special?.name || null,
    prompt: visiblePrompt(run ? run.prompt : form.prompt),
    backend,
    model,
    aspectRatio,
    imageSize,
  };
}

/** The payloads of the cards that may be sent, in card order. */
export function sendPayloads(
  items: readonly BatchItemView[],
  mode: SendMode,
  runs: readonly BatchRunSummary[],
  form: BatchForm,
): SendToSingleFramePayload[] {
  return items
    .filter(isSendable)
    .map((item) => sendPayload(item, mode, runs, form))
    .filter((p): p is SendToSingleFramePayload => p !== null);
}
