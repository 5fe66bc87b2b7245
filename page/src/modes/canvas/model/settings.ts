// The generation settings of a runnable node (backend, variant, size, aspect ratio, model) as read from and
// written to its params through the shared backend tables, keeping a model string no table builds.
import {
  buildModelId,
  normalizeBackend,
  resolveRatio,
  resolveSize,
  resolveVariant,
  variantFromModelId,
  variantOptions,
  type VariantId,
} from '../../../tables/backends';

export interface NodeSettings {
  backend: string;
  variant: VariantId;
  size: string;
  aspectRatio: string;
  model: string;
  customModel: boolean;
}

type Params = Record<string, unknown> | undefined;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function builtIds(backend: string, ratio: string, size: string): string[] {
  return variantOptions(backend).map((v) => buildModelId(backend, v.value, ratio, size));
}

export function nodeSettings(params: Params): NodeSettings {
  const stored = text(params?.model);
  const backend = normalizeBackend(text(params?.backend));
  const variant = resolveVariant(variantFromModelId(stored), backend);
  const size = resolveSize(backend, text(params?.size), variant);
  const aspectRatio = resolveRatio(backend, variant, text(params?.aspect_ratio));
  const model = stored || buildModelId(backend, variant, aspectRatio, size);
  const customModel = !!stored && !builtIds(backend, aspectRatio, size).includes(stored);
  return { backend, variant, size, aspectRatio, model, customModel };
}

export type SettingField = 'backend' | 'model' | 'aspect_ratio' | 'size';

/** The node's params after one setting changed, or null when nothing stored would change. */
export function updateNodeSetting(params: Params, field: SettingField, value: string): Record<string, unknown> | null {
  const current = nodeSettings(params);
  let { backend, variant, size, aspectRatio: ratio } = current;
  let customChosen = false;
  if (field === 'backend') {
    backend = normalizeBackend(value);
    variant = resolveVariant(variant, backend);
  } else if (field === 'model') {
    customChosen = !builtIds(backend, ratio, size).includes(value);
    variant = variantFromModelId(value);
  } else if (field === 'aspect_ratio') {
    ratio = value;
  } else {
    size = value;
  }
  if (field === 'backend' || field === 'model') {
    size = resolveSize(backend, size, variant);
    ratio = resolveRatio(backend, variant, ratio);
  }
  const model = customChosen
    ? value
    : current.customModel && field !== 'model'
      ? current.model
      : buildModelId(backend, variant, ratio, size);
  const next = { backend, model, aspect_ratio: ratio, size };
  const changed = (Object.keys(next) as (keyof typeof next)[]).some((k) => text(params?.[k]) !== next[k]);
  return changed ? { ...(params ?? {}), ...next } : null;
}
